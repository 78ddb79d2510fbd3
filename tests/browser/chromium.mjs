// The host started and driven by headless Chromium through the test
// extension's service worker. Needs NATIVE_HOST_EXE, or NATIVE_HOST_PACKAGE
// for a host registered by that package alone; CHROMIUM overrides the
// browser (default /usr/bin/chromium).
import fs from 'node:fs';
import path from 'node:path';
import {
  CHROMIUM_EXTENSION_ID, HOST_NAME, assembleExtension, browserEnv, browserTests, cannotRun, finish, hostForRun,
  identity, makeFakeTools, manifestTests, packageUnderTest, runTests, tempRoot, waitFor,
} from './lib/common.mjs';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Chromium, headless and kept off the network, with the test extension and
// its stderr copied to `stderrFile` (the host's stderr is the browser's);
// started through `launcher` when one is given.
export async function launchChromium(root, env, stderrFile, launcher = null) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    cannotRun('npm package playwright-core missing (npm ci in tests/browser)');
  }
  const extension = assembleExtension(root, 'chromium');
  const wrapper = path.join(root, 'chromium-wrapper');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${launcher ? `'${launcher}' ` : ''}'${CHROMIUM}' "$@" 2>>'${stderrFile}'\n`);
  fs.chmodSync(wrapper, 0o755);
  const context = await chromium.launchPersistentContext(path.join(root, 'user-data'), {
    executablePath: wrapper,
    headless: true,
    env,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--disable-gpu',
      // Without it Chromium still tries to reach online services.
      '--host-resolver-rules=MAP * ~NOTFOUND',
    ],
  });
  const worker = context.serviceWorkers().find((w) => w.url().includes(CHROMIUM_EXTENSION_ID))
    ?? await context.waitForEvent('serviceworker', {
      predicate: (w) => w.url().includes(CHROMIUM_EXTENSION_ID), timeout: 20000,
    });
  await waitFor('the harness in the service worker', () => worker.evaluate(() => typeof harness === 'object'));
  const ext = {
    call: (fn, ...args) => worker.evaluate(([f, a]) => harness[f](...a), [fn, args]),
  };
  return { context, ext };
}

async function main() {
  if (!fs.existsSync(CHROMIUM)) cannotRun(`${CHROMIUM} not found (apt-get install chromium)`);
  const root = tempRoot('native-host-chromium-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const userData = path.join(root, 'user-data');
  const stderrFile = path.join(root, 'chromium.stderr');
  const tools = makeFakeTools(root, majorOf(identity().version));
  const env = browserEnv(home, tools.bin);
  const host = await hostForRun(root, home, {
    // Registered as a user would, into the custom --user-data-dir.
    installArgs: ['--browser', 'chromium', '--extension-id', CHROMIUM_EXTENSION_ID, '--chromium-user-data-dir', userData],
    // Or by the package: Chromium's one system folder.
    systemFolder: 'etc/chromium/native-messaging-hosts',
    launchPlain: async (controlRoot, launcher) => {
      const { context, ext } = await launchChromium(controlRoot, env, path.join(controlRoot, 'chromium.stderr'), launcher);
      return { ext, close: () => context.close() };
    },
    notFound: /^Specified native messaging host not found\.$/,
  });

  const { context, ext } = await launchChromium(root, env, stderrFile, host.launcher);
  let result;
  try {
    const origin = `chrome-extension://${CHROMIUM_EXTENSION_ID}/`;
    const manifest = (fields) => JSON.stringify({
      name: HOST_NAME, description: 'test host', path: host.hostExe, type: 'stdio', allowed_origins: [origin], ...fields,
    });
    const cases = [
      { name: 'after a UTF-8 byte-order mark', text: `\ufeff${manifest({})}`, works: true },
      { name: 'with // and /* */ comments', text: `// test\n{/* c */${manifest({}).slice(1)}`, works: true },
      {
        name: 'whose origin is written chrome-extension://ID/* in upper case',
        text: manifest({ allowed_origins: [`chrome-extension://${CHROMIUM_EXTENSION_ID.toUpperCase()}/*`] }),
        works: true,
      },
      { name: 'without a description', text: manifest({ description: undefined }), works: false },
      { name: 'that is no JSON', text: '{', works: false },
    ];
    result = await runTests([...manifestTests(ext, path.join(userData, 'NativeMessagingHosts', `${HOST_NAME}.json`), cases
      // With the package's manifest behind it: a broken per-user one still blocks it.
      .filter((c) => c.works || packageUnderTest())), ...browserTests(ext, {
      home, hostExe: host.hostExe, calls: tools.calls, expected: tools.expected, caller: { origin },
      errors: {
        hostExited: 'Native host has exited.',
        portHostExited: 'Native host has exited.',
        whenWriteFailed: ['Error when communicating with the native messaging host.'],
      },
      stderrMark: () => fs.statSync(stderrFile).size,
      stderrSince: (mark) => fs.readFileSync(stderrFile).subarray(mark).toString('utf8'),
    })]);
  } finally {
    await context.close();
  }
  finish(root, host.control, result);
}

function majorOf(version) {
  const dot = version.indexOf('.');
  return dot < 0 ? version : version.slice(0, dot);
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
