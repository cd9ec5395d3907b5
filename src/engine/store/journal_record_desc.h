/*
 * Describes each record type as compile-time data: a tag and a tuple of descriptors, each pairing
 * a JSON key with a pointer to the member it stands for. Code that handles records picks
 * RecordDesc by the record's type and applies one generic step to every descriptor, reaching the
 * value through of(). A descriptor holds no record data, so a single constexpr list serves all
 * records of its type.
 */
#pragma once
// Internal: the tag and the ordered field list of each record variant. The
// writer and the reader both walk these lists, so the two cannot drift apart.
#include <string_view>
#include <tuple>

#include "engine/store/journal_record.h"

namespace brindle {

// Joins a key to a direct member of R. Through of(), a const record yields a read-only reference
// and a mutable one a reference that can be assigned, so the same descriptor works for writing and
// for filling a record.
template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  M& of(R& r) const { return r.*member; }
  const M& of(const R& r) const { return r.*member; }
};

// A member of a member (a fingerprint's), written flat in the record.
template <class R, class Inner, class M>
struct NestedFieldDesc {
  std::string_view key;
  Inner R::*outer;
  M Inner::*member;
  M& of(R& r) const { return (r.*outer).*member; }
  const M& of(const R& r) const { return (r.*outer).*member; }
};

// The two fld overloads differ in argument count: one member pointer gives a FieldDesc, two give a
// NestedFieldDesc. The template arguments are deduced from the pointers, so a key cannot be tied
// to a member of another record type.
template <class R, class M>
constexpr FieldDesc<R, M> fld(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class Inner, class M>
constexpr NestedFieldDesc<R, Inner, M> fld(std::string_view key, Inner R::*outer, M Inner::*member) {
  return {key, outer, member};
}

// R is not a parameter here: it resolves to the alias inside the RecordDesc specialization where
// the macro is expanded, so it works only there and only for a type with a `fingerprint` member.
#define BRINDLE_FINGERPRINT_FIELDS                                                         \
  fld("identity", &R::fingerprint, &Fingerprint::identity),                                \
      fld("sha256", &R::fingerprint, &Fingerprint::sha256),                                \
      fld("size", &R::fingerprint, &Fingerprint::size),                                    \
      fld("modified_ms", &R::fingerprint, &Fingerprint::modified_ms)

// Left undefined on purpose of the lookup: a record type without a specialization below fails to
// compile wherever its tag or fields are used.
template <class R>
struct RecordDesc;

// The variadic part takes the fld(...) calls, whose number differs by record, and make_tuple keeps
// their order.
#define BRINDLE_RECORD_DESC(Type, Tag, ...)                         \
  template <>                                                       \
  struct RecordDesc<journal::Type> {                                \
    using R = journal::Type;                                        \
    static constexpr std::string_view name = #Type;                 \
    static constexpr std::string_view tag = Tag;                    \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);    \
  };

// Keys, tags and order are the disk format: the order here is the order written, so changing any
// of them changes what new journals look like. For example, a BatchDone with batch_id "b1" and
// cancelled true is written as {"kind":"batch_done","batch_id":"b1","cancelled":true}. A field
// added to a struct but not listed here is silently left out of the line.
BRINDLE_RECORD_DESC(BatchBegin, "batch_begin", fld("batch_id", &R::batch_id),
                    fld("root_path", &R::root_path), fld("root_identity", &R::root_identity))
BRINDLE_RECORD_DESC(Begin, "begin", fld("batch_id", &R::batch_id), fld("root_path", &R::root_path),
                    fld("root_identity", &R::root_identity), fld("source", &R::source),
                    fld("target", &R::target), BRINDLE_FINGERPRINT_FIELDS)
BRINDLE_RECORD_DESC(Renamed, "renamed", fld("batch_id", &R::batch_id), fld("source", &R::source),
                    fld("target", &R::target))
BRINDLE_RECORD_DESC(ItemDone, "item_done", fld("batch_id", &R::batch_id),
                    fld("source", &R::source), fld("target", &R::target))
BRINDLE_RECORD_DESC(BatchDone, "batch_done", fld("batch_id", &R::batch_id),
                    fld("cancelled", &R::cancelled))
BRINDLE_RECORD_DESC(UndoBatchBegin, "undo_batch_begin", fld("batch_id", &R::batch_id),
                    fld("original_batch_id", &R::original_batch_id),
                    fld("root_path", &R::root_path), fld("root_identity", &R::root_identity))
BRINDLE_RECORD_DESC(UndoBegin, "undo_begin", fld("batch_id", &R::batch_id),
                    fld("original_batch_id", &R::original_batch_id), fld("source", &R::source),
                    fld("target", &R::target), BRINDLE_FINGERPRINT_FIELDS)
BRINDLE_RECORD_DESC(UndoRenamed, "undo_renamed", fld("batch_id", &R::batch_id),
                    fld("source", &R::source), fld("target", &R::target))
BRINDLE_RECORD_DESC(UndoItemDone, "undo_item_done", fld("batch_id", &R::batch_id),
                    fld("original_batch_id", &R::original_batch_id), fld("source", &R::source),
                    fld("target", &R::target))
BRINDLE_RECORD_DESC(UndoBatchDone, "undo_batch_done", fld("batch_id", &R::batch_id),
                    fld("original_batch_id", &R::original_batch_id))
BRINDLE_RECORD_DESC(RecoveryCleanup, "recovery_cleanup", fld("batch_id", &R::batch_id),
                    fld("source", &R::source), fld("target", &R::target))
BRINDLE_RECORD_DESC(ItemFailed, "item_failed", fld("batch_id", &R::batch_id),
                    fld("source", &R::source), fld("target", &R::target), fld("error", &R::error))

#undef BRINDLE_FINGERPRINT_FIELDS
#undef BRINDLE_RECORD_DESC

}  // namespace brindle
