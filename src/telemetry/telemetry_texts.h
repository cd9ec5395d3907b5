/*
 * Keeps the messages as compile-time constants, whole sentences and bare causes side by side, so a
 * message can be put together from two of them.
 */
#pragma once
// Telemetry's fixed texts. Each "{}" is filled by fill_text with the cause.
// None of them is shown by the program itself; the page sees the few that
// its two waiting commands return.

namespace brindle::telemetry {

// These four have no placeholder and are complete as they stand.
inline constexpr const char* kTelemetryNotReady = "telemetry: not ready";
inline constexpr const char* kTelemetryWorkerUnavailable = "telemetry: worker unavailable";
inline constexpr const char* kTelemetryAckTimeout = "telemetry: ack timeout";
inline constexpr const char* kTelemetryTaskJoinFailed = "telemetry: task join failed";

inline constexpr const char* kReadPrefsFailed = "telemetry: read prefs failed: {}";
inline constexpr const char* kParsePrefs = "telemetry: parse prefs: {}";
inline constexpr const char* kSerializePrefs = "telemetry: serialize prefs: {}";
inline constexpr const char* kPublishPrefsFailed = "telemetry: publish prefs failed: {}";
inline constexpr const char* kPrefsVanished = "telemetry: prefs vanished after create";
inline constexpr const char* kSerializeQueue = "telemetry: serialize queue: {}";
inline constexpr const char* kSerializeSnapshot = "telemetry: serialize snapshot: {}";
inline constexpr const char* kReadSnapshotFailed = "telemetry: read snapshot failed: {}";
inline constexpr const char* kParseSnapshot = "telemetry: parse snapshot: {}";
inline constexpr const char* kReadQueueFailed = "telemetry: read queue failed: {}";
inline constexpr const char* kParseQueue = "telemetry: parse queue: {}";
inline constexpr const char* kClockBeforeEpoch = "telemetry: clock before epoch: {}";
// Has no "telemetry: " prefix, so it can fill the placeholder above without repeating it.
inline constexpr const char* kClockBeforeEpochCause = "second time provided was later than self";
inline constexpr const char* kPathHasNoParent = "telemetry: path has no parent";
// Creating, writing, syncing and renaming each have their own text, so the message tells how far
// the replacement of a file got.
inline constexpr const char* kCreateTmpFailed = "telemetry: create tmp file failed: {}";
inline constexpr const char* kWriteTmpFailed = "telemetry: write tmp file failed: {}";
inline constexpr const char* kSyncTmpFailed = "telemetry: sync tmp file failed: {}";
inline constexpr const char* kRenameTmpFailed = "telemetry: rename tmp file failed: {}";
// Also without prefix or placeholder: as the cause in kWriteTmpFailed it gives "telemetry: write
// tmp file failed: failed to write whole buffer".
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kCreateSessionDirFailed = "telemetry: create session dir failed: {}";
inline constexpr const char* kCreateBaseDirFailed = "telemetry: create base_dir failed: {}";
inline constexpr const char* kNoAppDataDir = "telemetry: no app data dir";
// The placeholder takes a limit here, not a cause: with kVersionMaxLen it reads "version longer
// than 32 chars".
inline constexpr const char* kVersionTooLong = "version longer than {} chars";
inline constexpr const char* kSpawnWorkerFailed = "telemetry: spawn worker failed";
// Another limit: filled with 4096 it gives "file larger than 4096 bytes", which can in turn be the
// cause in a text such as kReadQueueFailed.
inline constexpr const char* kFileTooLarge = "file larger than {} bytes";

}  // namespace brindle::telemetry
