// What both browser suites share: the fixtures made at run time (a home
// folder, fake package tools, the assembled extension, the host registered
// through packaging/install-host or by a package), the host's log, a tiny
// test runner, and the checks themselves, written once against a small
// driver interface.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

export const BROWSER_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const SOURCE_ROOT = path.resolve(BROWSER_DIR, '..', '..');
export const INSTALL_HOST = path.join(SOURCE_ROOT, 'packaging', 'install-host');
export const HOST_NAME = 'com.kestrix.native_host';
export const CHROMIUM_EXTENSION_ID = 'cilmkbbfmnockkofkldgmlajbnnbnhhi';
export const FIREFOX_EXTENSION_ID = 'native-host-harness@tests.kestrix.invalid';
// Exit status that ctest reads as "skipped".
export const SKIP = 77;

// Says loudly that the suite cannot run; under CI that is a failure.
export function cannotRun(why) {
  const line = '*'.repeat(72);
  console.error(`${line}\n* browser suite NOT RUN: ${why}\n* install with: sudo scripts/deps/browser.sh\n${line}`);
  const ci = process.env.CI === 'true';
  console.log(ci ? '0 passed, 1 failed' : '0 passed, 0 failed, 1 skipped');
  process.exit(ci ? 1 : SKIP);
}

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`${name} is not set (ctest sets it; by hand: ${name}=... node ${process.argv[1]})`);
    process.exit(2);
  }
  return value;
}

// ---- The host's identity and its log --------------------------------------

// The identity the host was built with, as ctest hands it over.
export function identity() {
  return {
    appName: process.env.NATIVE_HOST_APP_NAME ?? '#APP_NAME#',
    version: process.env.NATIVE_HOST_VERSION ?? '#VERSION#',
    companyName: process.env.NATIVE_HOST_COMPANY_NAME ?? '#COMPANY_NAME#',
  };
}

export function logFolder(home, id = identity()) {
  const word = id.companyName.split(',')[0].replaceAll(' ', '_').toLowerCase();
  return path.join(home, '.' + word);
}

export function logPath(home, id = identity()) {
  return path.join(logFolder(home, id), id.appName.replaceAll(' ', '_') + '.log');
}

const LINE_RE = /^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (\S+) - ([A-Z]+) - (.*)$/;

// The log's records across its backups, oldest first; continuation lines
// join the record before them.
export function readLog(file) {
  const records = [];
  for (const part of [3, 2, 1].map((n) => `${file}.${n}`).concat([file])) {
    if (!fs.existsSync(part)) continue;
    const text = fs.readFileSync(part, 'utf8');
    for (const line of text.split('\n')) {
      if (line === '') continue;
      const m = LINE_RE.exec(line);
      if (m) records.push({ time: m[1], name: m[2], level: m[3], message: m[4] });
      else if (records.length) records[records.length - 1].message += '\n' + line;
    }
  }
  return records;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, predicate, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Running host processes started for this run: found by their executable
// and by the HOME the browser handed them.
export function hostPids(hostExe, home) {
  const pids = [];
  // A host that only the browser's mount namespace holds has no path here;
  // /proc shows its executable as that namespace names it.
  const real = fs.existsSync(hostExe) ? fs.realpathSync(hostExe) : hostExe;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== real) continue;
      const env = fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (env.includes(`HOME=${home}`) && state !== 'Z') pids.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

// ---- Fixtures --------------------------------------------------------------

export function tempRoot(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The listing lines of the fake package tools. With a one-digit major
// version they name openers of that version, one of another version and a
// lower duplicate; the records they must produce are returned beside them.
export function fakePackages(majorVersion) {
  const m = /^\d$/.test(majorVersion) ? majorVersion : '5';
  const other = String((Number(m) + 1) % 10);
  const dpkg = [
    'Desired=Unknown/Install/Remove/Purge/Hold',
    '| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend',
    '||/ Name              Version        Architecture Description',
    '+++-=================-==============-============-=================',
    'ii  bash              5.2.15-2+b2    amd64        GNU Bourne Again SHell',
    `ii  kestrix-opener5   ${m}.21.6001.0    amd64        Kestrix opener`,
    `ii  kestrix-opener10  ${m}.22.100.0     amd64        Kestrix opener`,
    `ii  kestrix-opener10  ${m}.3.1.0        i386         Kestrix opener`,
    `ii  kestrix-opener4   ${other}.1.2.3        amd64        Kestrix opener`,
  ];
  const rpm = [
    'bash-5.2.15-3.fc39.x86_64                     Fri 18 Dec 2026 09:00:00 AM UTC',
    `kestrix-Opener7-${m}.20.1.0-1.x86_64          Fri 18 Dec 2026 10:00:00 AM UTC`,
  ];
  const expected = /^\d$/.test(majorVersion)
    ? [
        { version: `${m}.21.6001.0`, protocol: 'dav5' },
        { version: `${m}.22.100.0`, protocol: 'dav10' },
        { version: `${m}.20.1.0`, protocol: 'dav7' },
      ]
    : [];
  return { dpkg, rpm, expected };
}

// A folder with fake `dpkg` and `rpm`, each noting its call in `calls`.
export function makeFakeTools(root, majorVersion) {
  const bin = path.join(root, 'fakebin');
  const calls = path.join(root, 'package-tool-calls');
  fs.mkdirSync(bin, { recursive: true });
  const { dpkg, rpm, expected } = fakePackages(majorVersion);
  for (const [tool, lines] of [['dpkg', dpkg], ['rpm', rpm]]) {
    const file = path.join(bin, tool);
    fs.writeFileSync(file,
      `#!/bin/sh\necho "${tool} $*" >> '${calls}'\ncat <<'LISTING'\n${lines.join('\n')}\nLISTING\n`);
    fs.chmodSync(file, 0o755);
  }
  return { bin, calls, expected };
}

// The unpacked extension for one browser: the shared files and its manifest.
export function assembleExtension(root, browser) {
  const source = path.join(BROWSER_DIR, 'extension');
  const target = path.join(root, `extension-${browser}`);
  fs.mkdirSync(target, { recursive: true });
  for (const file of fs.readdirSync(source)) {
    if (file.startsWith('manifest.')) continue;
    fs.copyFileSync(path.join(source, file), path.join(target, file));
  }
  fs.copyFileSync(path.join(source, `manifest.${browser}.json`), path.join(target, 'manifest.json'));
  return target;
}

// Registers a host through the user-facing install script.
export function installHost(args, home) {
  return execFileSync('python3', [INSTALL_HOST, 'install', '--name', HOST_NAME, ...args], {
    env: { ...process.env, HOME: home },
    encoding: 'utf8',
  });
}

// ---- The host registered by a package ----------------------------------------

// NATIVE_HOST_PACKAGE names a .deb or .rpm: the suite then registers nothing
// itself, and the browser runs where the package's tree lies over the system
// folders.
export function packageUnderTest() {
  return process.env.NATIVE_HOST_PACKAGE || null;
}

// Every system folder the browsers read host manifests from (Linux).
export const SYSTEM_HOST_FOLDERS = [
  '/etc/opt/chrome/native-messaging-hosts',
  '/etc/chromium/native-messaging-hosts',
  '/etc/opt/edge/native-messaging-hosts',
  '/usr/lib/mozilla/native-messaging-hosts',
  '/usr/lib64/mozilla/native-messaging-hosts',
];

// Runs `launcher true`; a failure means no namespace can be made here.
function tryLauncher(launcher) {
  try {
    execFileSync(launcher, ['true'], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    cannotRun(`no private mount namespace with overlay and tmpfs mounts here: ${e.stderr?.toString().trim() || e.message}`);
  }
}

// Unpacks the package and writes `launcher`, which runs a command in a
// private mount namespace where each top folder of the package's tree (etc,
// opt, usr) lies read-only over the system's: the machine's own folders stay
// as they are. Writes `controlLauncher` too, for the control run: a private
// mount namespace where each system folder of SYSTEM_HOST_FOLDERS that exists
// is covered by an empty read-only tmpfs, so that no registration on the
// machine (this package installed, say) answers there. Returns both and the
// host that the manifest in `systemFolder` names (as the browser will read it,
// links followed).
export function preparePackage(root, pkgFile, systemFolder) {
  if (process.getuid() !== 0) cannotRun('the package proof needs root (a mount namespace and overlay mounts)');
  if (!fs.existsSync(pkgFile)) cannotRun(`no package ${pkgFile} (was its build tool missing? see packaging_build)`);
  const tree = path.join(root, 'package');
  // Overlay mount options cannot hold these.
  if (/[:,\s]/.test(tree)) throw new Error(`the package tree's path ${tree} cannot be an overlay layer`);
  fs.mkdirSync(tree);
  const extract = pkgFile.endsWith('.deb')
    ? ['dpkg-deb', ['-x', pkgFile, tree]]
    : ['sh', ['-c', 'rpm2cpio "$0" | (cd "$1" && cpio -idm --quiet)', pkgFile, tree]];
  try {
    execFileSync(extract[0], extract[1], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    if (e.code === 'ENOENT' || e.status === 127) cannotRun(`cannot unpack ${pkgFile}: ${e.message}`);
    throw e;
  }
  const tops = fs.readdirSync(tree);
  const launcher = path.join(root, 'in-package-namespace');
  fs.writeFileSync(launcher, `#!/bin/sh
exec unshare --mount --propagation private sh -c '
for top in ${tops.join(' ')}; do
  mount -t overlay package -o "ro,lowerdir=$0/$top:/$top" "/$top" || exit 97
done
exec "$@"' '${tree}' "$@"
`);
  fs.chmodSync(launcher, 0o755);
  const controlLauncher = path.join(root, 'in-control-namespace');
  fs.writeFileSync(controlLauncher, `#!/bin/sh
exec unshare --mount --propagation private sh -c '
for folder in ${SYSTEM_HOST_FOLDERS.join(' ')}; do
  if [ -d "$folder" ]; then mount -t tmpfs -o ro,mode=755 control "$folder" || exit 97; fi
done
exec "$@"' control "$@"
`);
  fs.chmodSync(controlLauncher, 0o755);
  tryLauncher(launcher);
  tryLauncher(controlLauncher);
  // The manifest as the browser finds it, in the tree.
  let manifest = path.join(systemFolder, `${HOST_NAME}.json`);
  for (let hops = 0; fs.lstatSync(path.join(tree, manifest)).isSymbolicLink() && hops < 10; hops++) {
    manifest = path.resolve(path.dirname(manifest), fs.readlinkSync(path.join(tree, manifest)));
  }
  const hostExe = JSON.parse(fs.readFileSync(path.join(tree, manifest), 'utf8')).path;
  assert.ok(fs.statSync(path.join(tree, hostExe)).mode & 0o111, `${hostExe} in the package is executable`);
  return { launcher, controlLauncher, hostExe };
}

// The control run: the same browser without the package's tree and with the
// system folders empty, where only the package could have registered the
// host, must not find it. `launchPlain()` -> { ext, close }.
export function controlTest(launchPlain, notFound) {
  return {
    name: 'control: without the package, and with the system folders empty, the browser does not find the host',
    fn: async () => {
      const { ext, close } = await launchPlain();
      try {
        const r = await ext.call('oneShot', HOST_NAME, { act: 'get_protocols' });
        assert.equal(r.ok, false, 'no answer without the package');
        assert.match(r.error, notFound);
      } finally {
        await close();
      }
    },
  };
}

// The host of a run and how to start the browser for it. By default the
// built host (NATIVE_HOST_EXE), registered through install-host with
// `installArgs`. With a package under test: the host its manifest in
// `systemFolder` names, the launcher into the package's namespace, and the
// control run's result (`launchPlain(root, launcher)` -> { ext, close } starts
// the browser through the control's launcher; it must fail with `notFound`).
export async function hostForRun(root, home, { installArgs, systemFolder, launchPlain, notFound }) {
  const pkg = packageUnderTest();
  if (!pkg) {
    const hostExe = requireEnv('NATIVE_HOST_EXE');
    installHost(['--host', hostExe, ...installArgs], home);
    return { hostExe, launcher: null, control: { passed: 0, failed: 0 } };
  }
  const { launcher, controlLauncher, hostExe } = preparePackage(root, pkg, systemFolder);
  const controlRoot = path.join(root, 'control');
  fs.mkdirSync(controlRoot);
  const control = await runTests([controlTest(() => launchPlain(controlRoot, controlLauncher), notFound)]);
  return { hostExe, launcher, control };
}

// Ends a suite: the closing line ctest's callers read, the fixtures removed
// unless something failed or KEEP_BROWSER_FIXTURES is set.
export function finish(root, ...results) {
  const passed = results.reduce((n, r) => n + r.passed, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  if (failed === 0 && !process.env.KEEP_BROWSER_FIXTURES) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`fixtures kept in ${root}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// The environment the browser starts with, and so the host: our home, the
// fake package tools first on PATH, the log level at its default.
export function browserEnv(home, fakeBin, extra = {}) {
  const env = { ...process.env, HOME: home, PATH: `${fakeBin}:${process.env.PATH}`, ...extra };
  delete env.KESTRIX_LOGLEVEL;
  return env;
}

// ---- Runner ----------------------------------------------------------------

export async function runTests(tests, { perTestMs = 60000 } = {}) {
  let passed = 0;
  let failed = 0;
  for (const { name, fn } of tests) {
    const started = Date.now();
    let timer;
    try {
      await Promise.race([
        fn(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`timed out after ${perTestMs} ms`)), perTestMs);
        }),
      ]);
      passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name} (${Date.now() - started} ms)\n     ${String(e?.stack ?? e).replaceAll('\n', '\n     ')}`);
    } finally {
      clearTimeout(timer);
    }
  }
  return { passed, failed };
}

// ---- The checks --------------------------------------------------------------

// Each case writes `text` as the manifest at `file`, asks the host through the
// browser and puts back what was there: whether the browser starts the host
// (`works`) is what it makes of that manifest. `cases`: [{ name, text, works }].
export function manifestTests(ext, file, cases) {
  return cases.map(({ name, text, works }) => ({
    name: `a per-user manifest ${name}: the browser ${works ? 'starts' : 'does not start'} the host`,
    fn: async () => {
      const before = fs.existsSync(file) ? fs.readFileSync(file) : null;
      try {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, text);
        const r = await ext.call('oneShot', HOST_NAME, { act: 'get_protocols' });
        assert.equal(r.ok, works, r.error ?? 'an answer');
      } finally {
        if (before === null) fs.rmSync(file, { force: true });
        else fs.writeFileSync(file, before);
      }
    },
  }));
}

// `ext` runs harness functions in the extension: ext.call(name, ...args).
// `ctx`: { home, hostExe, calls, expected, caller, stderrMark?, stderrSince?,
//         errors: { hostExited, portHostExited, whenWriteFailed? } } (what the browser reports
//         when the host ends unanswered, and when writing the request to it failed first;
//         `caller`: the keys get_host_info derives from the host's arguments, in their order)
export function browserTests(ext, ctx) {
  const log = logPath(ctx.home);
  const messages = () => readLog(log).map((r) => r.message);
  const count = (text) => messages().filter((m) => m === text).length;
  const oneShot = (message, pad) => ext.call('oneShot', HOST_NAME, message, pad);
  const expectedProtocols = JSON.stringify(ctx.expected)
    .replaceAll('":"', '": "').replaceAll('","', '", "').replaceAll('},{', '}, {');
  const getProtocolsAnswer = { supportedSchemes: [], protocols: expectedProtocols };
  // One-shot hosts end on their own once the browser closes their input.
  const settled = () => waitFor('every host process to end', () => hostPids(ctx.hostExe, ctx.home).length === 0);

  return [
    {
      name: 'one-shot get_protocols: the answer as the extension sees it, the browser line in the log',
      fn: async () => {
        const info = await ext.call('browserInfo');
        const r = await oneShot({ act: 'get_protocols', b_name: info.name, b_ver: info.version });
        assert.equal(r.ok, true, r.error);
        assert.deepEqual(Object.keys(r.answer), ['supportedSchemes', 'protocols']);
        assert.ok(Array.isArray(r.answer.supportedSchemes));
        assert.equal(typeof r.answer.protocols, 'string');
        assert.ok(Array.isArray(JSON.parse(r.answer.protocols)));
        await waitFor(`log line "${info.name} ${info.version}"`, () => count(`${info.name} ${info.version}`) === 1);
        const request = messages().find((m) => m.startsWith('Got request :') && m.includes(info.version));
        assert.ok(request, 'the request is logged');
        assert.deepEqual(JSON.parse(request.slice('Got request :'.length)),
          { act: 'get_protocols', b_name: info.name, b_ver: info.version });
      },
    },
    {
      name: 'discovery through the PATH the browser hands the host: fake dpkg and rpm records',
      fn: async () => {
        const r = await oneShot({ act: 'get_protocols' });
        assert.equal(r.ok, true, r.error);
        assert.deepEqual(r.answer, getProtocolsAnswer);
        assert.deepEqual(JSON.parse(r.answer.protocols), ctx.expected);
        const calls = fs.readFileSync(ctx.calls, 'utf8').split('\n');
        assert.ok(calls.includes('dpkg -l'), `dpkg was run: ${calls}`);
        assert.ok(calls.includes('rpm -qa --last'), `rpm was run: ${calls}`);
      },
    },
    {
      name: 'open_protocol, init_anon, a missing params, an unknown or missing act, a non-object request',
      fn: async () => {
        const cases = [
          [{ act: 'open_protocol', url: 'ms-word:ofe|u|https://example.invalid/a.docx' }, { cmd_result: 'Not needed' }],
          [{ act: 'open_protocol', url: 'no-colon-at-all' }, { cmd_result: 'Not needed' }],
          [{ act: 'init_anon', params: 'x=1' }, { cmd_result: 'Not needed' }],
          [{ act: 'init_anon' }, { cmd_result: "'params'" }],
          [{ act: 'open_protocol' }, getProtocolsAnswer],
          [{ act: 'Get_Protocols' }, getProtocolsAnswer],
          [{ act: 'no_such_act', b_name: 'x' }, getProtocolsAnswer],
          [{ b_name: 'no act' }, getProtocolsAnswer],
        ];
        for (const [request, expected] of cases) {
          const r = await oneShot(request);
          assert.equal(r.ok, true, `${JSON.stringify(request)}: ${r.error}`);
          assert.deepEqual(r.answer, expected, JSON.stringify(request));
        }
        // Chromium's sendNativeMessage takes objects only; a port carries any JSON value.
        const nonObjects = [[1, 2, 3], 42, 'get_protocols'];
        const p = await ext.call('portRun', HOST_NAME, nonObjects, 'sequential');
        assert.equal(p.error, null);
        assert.deepEqual(p.answers, nonObjects.map(() => getProtocolsAnswer));
        await waitFor('the error lines', () => {
          const m = messages();
          return m.includes("'params'") && m.includes("switch_actions error: 'Get_Protocols'")
            && m.includes("switch_actions error: 'no_such_act'") && m.includes("switch_actions error: 'act'")
            && m.includes("switch_actions error: 'url'");
        });
      },
    },
    {
      name: 'a port carries 1,000 requests in order in one host, which logs "Exiting!" and is gone after the disconnect',
      fn: async () => {
        await settled();
        const startsBefore = count('Product Info:');
        const exitsBefore = count('Exiting!');
        const kinds = [
          [(i) => ({ act: 'get_protocols', b_name: 'port', b_ver: String(i) }), getProtocolsAnswer],
          [(i) => ({ act: 'open_protocol', url: `dav5:${i}` }), { cmd_result: 'Not needed' }],
          [(i) => ({ act: 'init_anon', n: i }), { cmd_result: "'params'" }],
        ];
        const requests = Array.from({ length: 1000 }, (_, i) => kinds[i % 3][0](i));
        const r = await ext.call('portRun', HOST_NAME, requests, 'sequential');
        assert.equal(r.error, null);
        assert.equal(r.count, 1000);
        r.answers.forEach((answer, i) => assert.deepEqual(answer, kinds[i % 3][1], `answer ${i}`));
        await waitFor('"Exiting!"', () => count('Exiting!') === exitsBefore + 1);
        await settled();
        assert.equal(count('Product Info:') - startsBefore, 1, 'one host process served the port');
        const served = messages().filter((m) => m.startsWith('Got request :'))
          .map((m) => JSON.parse(m.slice('Got request :'.length)))
          .slice(-1000);
        served.forEach((request, i) => assert.deepEqual(request, requests[i], `request ${i} in order`));
      },
    },
    {
      name: 'a port with 1,000 requests sent at once: every answer, in order',
      fn: async () => {
        const requests = Array.from({ length: 1000 }, (_, i) =>
          (i % 2 ? { act: 'init_anon', params: String(i) } : { act: 'init_anon' }));
        const r = await ext.call('portRun', HOST_NAME, requests, 'burst');
        assert.equal(r.error, null);
        assert.equal(r.count, 1000);
        r.answers.forEach((answer, i) =>
          assert.deepEqual(answer, { cmd_result: i % 2 ? 'Not needed' : "'params'" }, `answer ${i}`));
        await settled();
      },
    },
    {
      name: 'a request with non-ASCII text is logged as UTF-8; the answer is unchanged',
      fn: async () => {
        const name = 'Bröwser ünïcødé ✓ 日本 😀';
        const r = await oneShot({ act: 'get_protocols', b_name: name, b_ver: 'ß1' });
        assert.equal(r.ok, true, r.error);
        assert.deepEqual(r.answer, getProtocolsAnswer);
        await waitFor('the UTF-8 browser line', () => count(`${name} ß1`) === 1);
        const raw = fs.readFileSync(log);
        assert.ok(raw.includes(Buffer.from(`- INFO - ${name} ß1\n`, 'utf8')), 'raw UTF-8 bytes in the file');
      },
    },
    {
      name: 'a 16 MiB request is answered',
      fn: async () => {
        const bytes = 16 * 1024 * 1024;
        const r = await oneShot({ act: 'get_protocols', b_name: 'big', b_ver: '16MiB' }, { key: 'pad', bytes });
        assert.equal(r.ok, true, r.error);
        assert.deepEqual(r.answer, getProtocolsAnswer);
        await waitFor('the browser line of the big request', () => count('big 16MiB') === 1);
        const request = messages().find((m) => m.startsWith('Got request :') && m.includes('16MiB'));
        assert.equal(JSON.parse(request.slice('Got request :'.length)).pad.length, bytes);
        await settled();
      },
    },
    {
      name: 'get_host_info: the host tells what it is, where it logs, and what the browser passed it',
      fn: async () => {
        const r = await oneShot({ act: 'get_host_info' });
        assert.equal(r.ok, true, r.error);
        const id = identity();
        assert.equal(r.answer.appName, id.appName);
        assert.equal(r.answer.version, id.version);
        assert.equal(r.answer.companyName, id.companyName);
        assert.equal(r.answer.system, 'Linux');
        assert.equal(r.answer.backEnd, 'Linux');
        assert.equal(r.answer.emulated, false);
        assert.equal(r.answer.logFile, log);
        for (const [key, value] of Object.entries(ctx.caller)) assert.equal(r.answer[key], value, key);
        assert.deepEqual(r.answer.arguments, Object.values(ctx.caller));
      },
    },
    {
      name: 'the host failing at start-up: the browser reports that it exited, and only frames reached it',
      fn: async () => {
        await settled();
        // A plain file where the host must create its log folder.
        const folder = logFolder(ctx.home);
        fs.renameSync(folder, folder + '.before-failure');
        fs.writeFileSync(folder, 'not a folder\n');
        const stderrMark = ctx.stderrMark?.();
        // When the host is gone before the browser has written the request, the
        // write may fail first and the browser names that instead. The exit text
        // (end of output with no byte read) is what proves that no stray output
        // reached the browser, so it must show in some of the attempts.
        const allowed = [ctx.errors.hostExited, ...(ctx.errors.whenWriteFailed ?? [])];
        const seen = { oneShot: [], port: [] };
        for (let attempt = 0; attempt < 10; attempt++) {
          const r = await oneShot({ act: 'get_protocols', b_name: 'fails', b_ver: '1' });
          assert.equal(r.ok, false, 'no answer arrives');
          seen.oneShot.push(r.error);
          const p = await ext.call('portUntilClosed', HOST_NAME, [{ act: 'get_protocols' }]);
          assert.deepEqual(p.answers, []);
          seen.port.push(p.error);
          if (seen.oneShot.includes(ctx.errors.hostExited) && seen.port.includes(ctx.errors.portHostExited)) break;
        }
        for (const error of seen.oneShot) assert.ok(allowed.includes(error), `one-shot error: ${error}`);
        for (const error of seen.port) {
          assert.ok([ctx.errors.portHostExited, ...allowed].includes(error), `port error: ${error}`);
        }
        assert.ok(seen.oneShot.includes(ctx.errors.hostExited), `one-shot errors: ${seen.oneShot}`);
        assert.ok(seen.port.includes(ctx.errors.portHostExited), `port errors: ${seen.port}`);
        await settled();
        assert.equal(fs.readFileSync(folder, 'utf8'), 'not a folder\n');
        if (ctx.stderrSince) {
          // The host's description went to standard error, which the browser keeps apart from the frames.
          await waitFor('the host\'s description on standard error', () => ctx.stderrSince(stderrMark).includes(folder));
        }
      },
    },
  ];
}
