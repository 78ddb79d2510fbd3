// The host started and driven by headless Firefox ESR over WebDriver BiDi,
// from the test extension's own page. Needs NATIVE_HOST_EXE, or
// NATIVE_HOST_PACKAGE for a host registered by that package alone; FIREFOX
// overrides the browser (default /usr/bin/firefox-esr).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  FIREFOX_EXTENSION_ID, HOST_NAME, assembleExtension, browserEnv, browserTests, cannotRun, finish, hostForRun,
  identity, makeFakeTools, manifestTests, packageUnderTest, runTests, tempRoot, waitFor,
} from './lib/common.mjs';

const FIREFOX = process.env.FIREFOX ?? '/usr/bin/firefox-esr';
// Fixed so that the extension page's address is known.
const EXTENSION_UUID = '6d2c1b0e-4f3a-4c1e-9a57-2b8e0f6a7c31';

// Offline: every proxy points at a closed loopback port, no DNS over HTTPS,
// and the background services that would call home are off.
const PREFS = {
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.socks': '127.0.0.1',
  'network.proxy.socks_port': 9,
  'network.proxy.socks_remote_dns': true,
  'network.proxy.failover_direct': false,
  'network.trr.mode': 5,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.http.speculative-parallel-limit': 0,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'app.update.auto': false,
  'app.update.enabled': false,
  'app.normandy.enabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'browser.ping-centre.telemetry': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.downloads.remote.enabled': false,
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.search.update': false,
  'browser.region.update.enabled': false,
  'browser.region.network.url': '',
  'browser.discovery.enabled': false,
  'browser.newtabpage.enabled': false,
  'browser.startup.page': 0,
  'browser.startup.homepage': 'about:blank',
  'browser.shell.checkDefaultBrowser': false,
  'browser.aboutwelcome.enabled': false,
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.blocklist.enabled': false,
  'media.gmp-manager.updateEnabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'services.settings.server': 'http://127.0.0.1:9/v1',
  'extensions.webextensions.uuids': JSON.stringify({ [FIREFOX_EXTENSION_ID]: EXTENSION_UUID }),
};

function writeProfile(profile) {
  fs.mkdirSync(profile, { recursive: true });
  const lines = Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`);
  fs.writeFileSync(path.join(profile, 'user.js'), lines.join('\n') + '\n');
}

// A WebDriver BiDi session over `ws`: send(method, params) -> result.
async function bidiConnect(url) {
  let WebSocket;
  try {
    ({ default: WebSocket } = await import('ws'));
  } catch {
    cannotRun('npm package ws missing (npm ci in tests/browser)');
  }
  const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(data.toString('utf8'));
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (message.type === 'error') waiting.reject(new Error(`${message.error}: ${message.message}`));
    else waiting.resolve(message.result);
  });
  socket.on('close', () => {
    for (const { reject } of pending.values()) reject(new Error('BiDi connection closed'));
    pending.clear();
  });
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params }));
  });
  return { send, close: () => socket.close() };
}

// Firefox, headless and offline, with the test extension installed and its
// page open, started through `launcher` when one is given. Returns `ext` for
// the checks and `close`.
export async function launchFirefox(root, env, launcher = null) {
  const profile = path.join(root, 'profile');
  writeProfile(profile);
  const extension = assembleExtension(root, 'firefox');
  const args = ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', '0'];
  const child = spawn(launcher ?? FIREFOX, launcher ? [FIREFOX, ...args] : args, {
    env: { ...env, MOZ_DISABLE_NONLOCAL_CONNECTIONS: '1', MOZ_REMOTE_SETTINGS_DEVTOOLS: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no BiDi address from Firefox:\n${stderr}`)), 30000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk.toString('utf8');
      const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`Firefox exited (${code}):\n${stderr}`)));
  });
  const bidi = await bidiConnect(`${url}/session`);
  await bidi.send('session.new', { capabilities: {} });
  await bidi.send('webExtension.install', { extensionData: { type: 'path', path: extension } });
  const pageUrl = `moz-extension://${EXTENSION_UUID}/page.html`;
  const evaluate = async (context, expression) => {
    const r = await bidi.send('script.evaluate', {
      expression, target: { context }, awaitPromise: true, resultOwnership: 'none',
    });
    if (r.type === 'exception') throw new Error(`in the extension page: ${r.exceptionDetails.text}`);
    return r.result.value;
  };
  const context = await waitFor('the extension page', async () => {
    const { contexts } = await bidi.send('browsingContext.getTree', {});
    const page = contexts.find((c) => c.url === pageUrl);
    if (!page) return null;
    return (await evaluate(page.context, 'typeof harness')) === 'object' ? page.context : null;
  }, 30000);
  const ext = {
    call: async (fn, ...args) => JSON.parse(await evaluate(context,
      `Promise.resolve(harness[${JSON.stringify(fn)}](...${JSON.stringify(args)})).then((r) => JSON.stringify(r))`)),
  };
  const close = async () => {
    await Promise.race([bidi.send('browser.close').catch(() => {}), exited]);
    bidi.close();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  };
  return { ext, close };
}

async function main() {
  if (!fs.existsSync(FIREFOX)) cannotRun(`${FIREFOX} not found (apt-get install firefox-esr)`);
  const root = tempRoot('native-host-firefox-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const version = identity().version;
  const tools = makeFakeTools(root, version.split('.')[0]);
  const env = browserEnv(home, tools.bin);
  const host = await hostForRun(root, home, {
    // Registered as a user would: ~/.mozilla/native-messaging-hosts of our home.
    installArgs: ['--browser', 'firefox', '--firefox-extension-id', FIREFOX_EXTENSION_ID],
    // Or by the package: the system folder of Debian's Firefox.
    systemFolder: 'usr/lib/mozilla/native-messaging-hosts',
    launchPlain: (controlRoot, launcher) => launchFirefox(controlRoot, env, launcher),
    notFound: /No such native application/,
  });

  const { ext, close } = await launchFirefox(root, env, host.launcher);
  let result;
  try {
    const userFile = path.join(home, '.mozilla', 'native-messaging-hosts', `${HOST_NAME}.json`);
    const manifestPath = packageUnderTest() ? `/usr/lib/mozilla/native-messaging-hosts/${HOST_NAME}.json` : userFile;
    const manifest = (fields) => JSON.stringify({
      name: HOST_NAME, description: 'test host', path: host.hostExe, type: 'stdio',
      allowed_extensions: [FIREFOX_EXTENSION_ID], ...fields,
    });
    const alone = !packageUnderTest();
    const cases = [
      { name: 'after a UTF-8 byte-order mark', text: `\ufeff${manifest({})}`, works: true },
      { name: 'without a description', text: manifest({ description: undefined }), works: false, alone: true },
      { name: 'with an empty description', text: manifest({ description: '' }), works: true, alone: true },
      // With the package's manifest behind them: Firefox passes over what it cannot use,
      { name: 'without a description', text: manifest({ description: undefined }), works: true, behind: true },
      { name: 'that is no JSON', text: '{', works: true, behind: true },
      { name: 'that is empty', text: '', works: true, behind: true },
      { name: 'of another name', text: manifest({ name: 'com.other.host' }), works: true, behind: true },
      { name: 'for another extension', text: manifest({ allowed_extensions: ['x@y'] }), works: true, behind: true },
      { name: 'with a relative path', text: manifest({ path: 'native_host' }), works: true, behind: true },
      // but stops at a manifest it can use, even when its host is missing.
      { name: 'whose host is missing', text: manifest({ path: '/nonexistent/native_host' }), works: false, behind: true },
    ];
    result = await runTests([...manifestTests(ext, userFile, cases.filter((c) => (c.behind ? !alone : c.alone ? alone : true))),
      ...browserTests(ext, {
      home, hostExe: host.hostExe, calls: tools.calls, expected: tools.expected,
      caller: { manifestPath, extensionId: FIREFOX_EXTENSION_ID },
      // Firefox closes the port without an error of its own.
      errors: { hostExited: 'An unexpected error occurred', portHostExited: null },
    })]);
  } finally {
    await close();
  }
  finish(root, host.control, result);
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
