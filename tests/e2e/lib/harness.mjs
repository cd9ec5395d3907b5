// Runs the real program on a private X display (Xvfb + openbox + trayer) and
// drives its page over the web engine's DevTools port with puppeteer-core.
// Every child runs in its own process group and is killed when the session
// ends, whatever way the test ends.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BRINDLE = process.env.BRINDLE_BIN;
const live = new Set();

function killGroup(child, signal = 'SIGKILL') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try { process.kill(-child.pid, signal); } catch { /* already gone */ }
}

export function killAll() {
  for (const child of live) killGroup(child);
  live.clear();
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => { killAll(); process.exit(1); });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The exit code by which a case says it was skipped (CTest's SKIP_RETURN_CODE).
export const SKIPPED = 77;

// Thrown by a case that cannot run in this build; run.mjs reports it as skipped.
export class SkipCase extends Error {}

// The path of a test-only build of the program (`name`: the twin that reads the
// service origin from the environment, or its next version). A build made
// without BRINDLE_DEV_OVERRIDES has neither: the case is skipped, with that
// reason, instead of failing.
export function testingBin(name = 'BRINDLE_TESTING_BIN') {
  const bin = process.env[name];
  if (!bin) throw new SkipCase(`this case needs ${name}, a test-only program built only with BRINDLE_DEV_OVERRIDES=ON`);
  return bin;
}

// How long any one wait of a case may take before it counts as a hang. What
// a case waits for comes within seconds on an idle machine; the bound is set
// for one loaded many times over, where the same step takes far longer, and
// only keeps a failing case from hanging for ever. Every wait takes it
// (waitFor, the page's own waits, exitOf); only a wait for something that
// must not happen has a bound of its own.
export const PATIENCE_MS = 180000;

// A whole case, all its waits together; CTest's limit lies above it.
export const CASE_LIMIT_MS = 900000;

// Polls `fn` until it gives a truthy value.
export async function waitFor(what, fn, { timeout = PATIENCE_MS, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

function start(cmd, args, { env, logFile, extraFds = [], cwd } = {}) {
  const out = logFile ? fs.openSync(logFile, 'a') : 'ignore';
  const child = spawn(cmd, args, { env, cwd, detached: true, stdio: ['ignore', out, out, ...extraFds] });
  if (logFile) fs.closeSync(out);
  live.add(child);
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => { live.delete(child); resolve({ code, signal }); });
  });
  return child;
}

// Answers the program's folder dialog (found by its title) by typing `folder`
// into it, as a user would.
export async function answerFolderDialog(s, folder, title = '选择要重命名的目录') {
  const dialog = await waitFor('the folder dialog', async () => {
    const { stdout } = await s.xdotool('search', '--onlyvisible', '--name', title);
    return stdout.split('\n').filter(Boolean)[0];
  });
  await s.xdotool('windowactivate', '--sync', dialog);
  await sleep(300);
  await s.xdotool('key', '--clearmodifiers', 'ctrl+a');
  await s.xdotool('type', '--delay', '15', `${folder}/`);
  await sleep(200);
  await s.xdotool('key', 'Return');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
    srv.on('error', reject);
  });
}

export function run(cmd, args, env, timeout = 10000) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, timeout }, (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

// Starts Xvfb (one screen of `screen` pixels) on a display number of its own
// choice, then openbox and (unless told not to) trayer.
async function startDisplay(dir, { tray, screen }) {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
    { logFile: path.join(dir, 'xvfb.log'), extraFds: ['pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    xvfb.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(':' + text.trim()); }
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended at start')));
  });
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  // A loaded machine can take well over the default wait to start these.
  // The window manager gets a second try; each failure shows its log.
  for (let attempt = 1; ; attempt++) {
    const log = path.join(dir, `openbox-${attempt}.log`);
    const wm = start('openbox', ['--sm-disable'], { env, logFile: log });
    let waiting = true;
    const ended = wm.exited.then(({ code, signal }) => {
      if (waiting) throw new Error(`openbox ended at start (code ${code}, signal ${signal})`);
    });
    try {
      await Promise.race([ended, waitFor('openbox',
        async () => (await run('xdotool', ['search', '--class', 'openbox'], env)).stdout.trim())]);
      break;
    } catch (e) {
      killGroup(wm);
      let text = '';
      try { text = fs.readFileSync(log, 'utf8'); } catch { /* never written */ }
      console.error(`openbox, attempt ${attempt}: ${e.message}\n--- openbox log ---\n${text}--- end of openbox log ---`);
      if (attempt === 2) throw e;
    } finally {
      waiting = false;
    }
  }
  if (tray) {
    start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24',
      '--SetDockType', 'true', '--expand', 'true'], { env, logFile: path.join(dir, 'trayer.log') });
    await waitFor('trayer', async () => (await run('xdotool', ['search', '--class', '^trayer$'], env)).stdout.trim());
  }
  return display;
}

// A private session bus with the accessibility bus already running, so the
// program's accessibility bridge comes up with it. Gives the bus address.
async function startAccessibilityBus(dir, env) {
  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=3'],
    { env, logFile: path.join(dir, 'dbus.log'), extraFds: ['pipe'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 10000);
    bus.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
  });
  const withBus = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const { error } = await run('dbus-send', ['--session', '--dest=org.a11y.Bus', '--print-reply', '/org/a11y/bus',
    'org.a11y.Bus.GetAddress'], withBus, 15000);
  if (error) throw new Error(`the accessibility bus did not start: ${error.message}`);
  return address;
}

export class Session {
  // Options: tray (start a tray host, default true); a11y (a session bus with
  // the accessibility bus, for reading the program's menus, default false);
  // screen (the display's size, default 1600x1200: room for the window's
  // configured size and its frame).
  static async open(name, { tray = true, a11y = false, screen = '1600x1200' } = {}) {
    if (!BRINDLE) throw new Error('BRINDLE_BIN is not set');
    const s = new Session();
    s.dir = fs.mkdtempSync(path.join(os.tmpdir(), `brindle-e2e-${name}-`));
    for (const d of ['runtime', 'data', 'state', 'config', 'cache', 'home']) fs.mkdirSync(path.join(s.dir, d), { mode: 0o700 });
    s.display = await startDisplay(s.dir, { tray, screen });
    s.port = await freePort();
    s.env = {
      ...process.env,
      DISPLAY: s.display,
      HOME: path.join(s.dir, 'home'),
      XDG_RUNTIME_DIR: path.join(s.dir, 'runtime'),
      XDG_DATA_HOME: path.join(s.dir, 'data'),
      XDG_STATE_HOME: path.join(s.dir, 'state'),
      XDG_CONFIG_HOME: path.join(s.dir, 'config'),
      XDG_CACHE_HOME: path.join(s.dir, 'cache'),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QT_QPA_PLATFORM: 'xcb',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${s.port}`,
      BRINDLE_INSTANCE_KEY: `e2e-${name}-${process.pid}`,
      NO_AT_BRIDGE: '1',
    };
    // The program's default user speaks Chinese: the page starts in its
    // default language unless a case asks for another. LANGUAGE names it
    // without a system locale that may not be installed.
    s.programEnv = { LANGUAGE: 'zh_CN' };
    for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete s.env[k];
    if (a11y) {
      s.env.DBUS_SESSION_BUS_ADDRESS = await startAccessibilityBus(s.dir, s.env);
      s.env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = '1';
    }
    return s;
  }

  // Starts the program (or `bin`) in the working folder `this.cwd` (by
  // default the runner's); `log` names its output file in the session folder.
  launch(args = [], log = 'brindle.log', bin = BRINDLE) {
    const env = { ...this.env, ...this.programEnv };
    return start(bin, args, { env, cwd: this.cwd, logFile: path.join(this.dir, log) });
  }

  // Connects to the page of app://main; with `bridge`, also waits for the
  // bridge to be defined.
  async connect({ bridge = true } = {}) {
    const browserURL = `http://127.0.0.1:${this.port}`;
    await waitFor('the DevTools port to list the app page', async () => {
      const res = await fetch(`${browserURL}/json/list`);
      const pages = await res.json();
      return pages.some((p) => p.url.startsWith('app://main/'));
    }, { interval: 200 });
    this.browser = await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: PATIENCE_MS });
    this.page = await waitFor('the app page target', async () => {
      const pages = await this.browser.pages();
      return pages.find((p) => p.url().startsWith('app://main/'));
    });
    this.page.setDefaultTimeout(PATIENCE_MS);
    await this.page.waitForFunction((b) => document.readyState === 'complete' && (!b || !!window.brindle), {}, bridge);
    return this.page;
  }

  // { ok: true, value } or { ok: false, error } for one command from the page.
  invoke(cmd, args = {}) {
    return this.page.evaluate((c, a) => window.brindle.invoke(c, a).then(
      (value) => ({ ok: true, value }), (error) => ({ ok: false, error })), cmd, args);
  }

  xdotool(...args) { return run('xdotool', args.map(String), this.env); }

  // Alt+F4 on window `win`, as a person would press it, until `closed()`
  // says it took effect. The keys go through the server only while `win` has
  // the focus (a key sent to an unfocused window is a synthetic event that
  // the window manager never sees), and never again once `win` has lost it,
  // so a late close cannot reach another window. On a loaded machine the key
  // sequence can leave Alt down in the server; the window manager then takes
  // the next click as the start of an Alt-drag and keeps it, so the keys are
  // let go explicitly.
  async closeWithKeys(win, closed) {
    await waitFor('the window to close', async () => {
      if (await closed()) return true;
      await this.xdotool('windowactivate', '--sync', win);
      if ((await this.xdotool('getactivewindow')).stdout.trim() === String(win)) {
        await this.xdotool('key', '--clearmodifiers', 'alt+F4');
        await this.xdotool('keyup', 'Alt_L', 'Alt_R', 'F4');
      }
      const end = Date.now() + 5000;
      while (Date.now() < end) {
        if (await closed()) return true;
        await sleep(100);
      }
      return false;
    }, { interval: 0 });
  }

  // Whether X window `win` is mapped and viewable: false once it is hidden
  // (closed to the tray, or on its way out) or destroyed.
  async windowShown(win) {
    const { error, stdout, stderr } = await run('xwininfo', ['-id', String(win)], this.env);
    if (error) {
      if (/No such window/.test(stderr)) return false;
      throw new Error(`xwininfo -id ${win}: ${stderr.trim() || error.message}`);
    }
    return /Map State:\s*IsViewable/.test(stdout);
  }

  // X windows of the program: the main window and the tray icon.
  async programWindows() {
    const { stdout } = await this.xdotool('search', '--class', '^brindle$');
    const out = [];
    for (const id of stdout.split('\n').filter(Boolean)) out.push(await this.geometry(id));
    return out;
  }

  async geometry(id) {
    const geo = await this.xdotool('getwindowgeometry', '--shell', id);
    const vals = Object.fromEntries(geo.stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
    return { id, x: +vals.X, y: +vals.Y, width: +vals.WIDTH, height: +vals.HEIGHT };
  }

  // Window `id` with the frame the window manager drew around it: its
  // client area and the frame's outer rectangle ({ x, y, width, height }
  // each), once the frame's extents are known.
  async framed(id) {
    const extents = await waitFor('the frame extents', async () => {
      const { stdout } = await run('xprop', ['-id', String(id), '_NET_FRAME_EXTENTS'], this.env);
      const m = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(stdout);
      return m && m.slice(1).map(Number);
    });
    const [left, right, top, bottom] = extents;
    // xdotool counts the frame into a framed window's position; xwininfo
    // gives the client area where it is.
    const { stdout } = await run('xwininfo', ['-id', String(id)], this.env);
    const field = (name) => Number(new RegExp(`${name}:\\s*(-?\\d+)`).exec(stdout)[1]);
    const client = { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
    const outer = { x: client.x - left, y: client.y - top, width: client.width + left + right, height: client.height + top + bottom };
    return { client, outer };
  }

  // The icon once the tray has embedded it: its window lies inside trayer's
  // and has kept its place over two looks. Before embedding, the icon window
  // is a small window of its own at some other place, and a click there is
  // lost.
  async trayIcon() {
    let last = null;
    return waitFor('the tray icon', async () => {
      const { stdout } = await this.xdotool('search', '--onlyvisible', '--class', '^trayer$');
      const trays = [];
      for (const id of stdout.split('\n').filter(Boolean)) trays.push(await this.geometry(id));
      const inside = (w) => trays.some((t) => w.x >= t.x && w.y >= t.y
        && w.x + w.width <= t.x + t.width && w.y + w.height <= t.y + t.height);
      const icon = (await this.programWindows())
        .find((w) => w.width > 0 && w.width <= 64 && w.height <= 64 && inside(w));
      const same = icon && last && ['x', 'y', 'width', 'height'].every((k) => icon[k] === last[k]);
      last = icon || null;
      return same ? icon : null;
    }, { interval: 250 });
  }

  // The entries of the tray menu as the real menu shows them ("-" for the
  // separator): a right click on the icon opens it, the first entry takes the
  // focus from the keyboard, and the accessibility bus names the menu's
  // entries; Escape closes it again. Needs a session opened with a11y.
  async trayMenuEntries() {
    const reader = spawn('/usr/bin/python3', [path.join(here, 'menu_items.py'), '20'],
      { env: this.env, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
    live.add(reader);
    const ended = new Promise((resolve) => reader.on('exit', () => { live.delete(reader); resolve(); }));
    let out = '';
    reader.stdout.on('data', (d) => { out += d; });
    await waitFor('the accessibility listener', async () => out.includes('listening'));
    let lastTry = 0;
    const entries = await waitFor('the tray menu entries', async () => {
      const line = out.split('\n').find((l) => l.startsWith('['));
      if (line) return JSON.parse(line);
      if (Date.now() - lastTry > 3000) {
        lastTry = Date.now();
        await this.xdotool('key', 'Escape');
        const icon = await this.trayIcon();
        await this.xdotool('mousemove', icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2));
        await this.xdotool('click', '3');
        await sleep(500);
        await this.xdotool('key', 'Down');
      }
      return null;
    }, { interval: 100 });
    await this.xdotool('key', 'Escape');
    killGroup(reader);
    await ended;
    return entries;
  }

  async mainWindowId() {
    return waitFor('the main window', async () => {
      const { stdout } = await this.xdotool('search', '--onlyvisible', '--name', '^Brindle$');
      for (const id of stdout.split('\n').filter(Boolean)) {
        const geo = await this.xdotool('getwindowgeometry', '--shell', id);
        if (/WIDTH=(\d+)/.exec(geo.stdout) && +/WIDTH=(\d+)/.exec(geo.stdout)[1] > 200) return id;
      }
      return null;
    });
  }

  // Processes started outside our process groups (a restart, what the
  // opener starts: each runs in a session of its own), found by this
  // session's instance key; with `bin`, only those running that file.
  taggedPids(bin = null) {
    const tag = `BRINDLE_INSTANCE_KEY=${this.env.BRINDLE_INSTANCE_KEY}`;
    const want = bin && fs.realpathSync(bin);
    const pids = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (want && fs.readlinkSync(`/proc/${entry}/exe`) !== want) continue;
        if (fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(tag)) pids.push(Number(entry));
      } catch { /* ended or not ours */ }
    }
    return pids;
  }

  // Program processes running `bin` (by default the build's program).
  programPids(bin = BRINDLE) { return this.taggedPids(bin); }

  log(name = 'brindle.log') {
    try { return fs.readFileSync(path.join(this.dir, name), 'utf8'); } catch { return ''; }
  }

  async close() {
    try { if (this.browser) await this.browser.disconnect(); } catch { /* the program may be gone */ }
    killAll();
    for (const pid of this.taggedPids()) {
      try { process.kill(-pid, 'SIGKILL'); } catch { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    }
    if (!process.env.BRINDLE_E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Waits for a child's end, or fails after `ms`.
export async function exitOf(child, ms = PATIENCE_MS) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the program did not end in time')), ms); });
  try { return await Promise.race([child.exited, timeout]); } finally { clearTimeout(timer); }
}
