// The host started and driven by headless Chromium through the test
// extension's service worker. Needs NATIVE_HOST_EXE, or NATIVE_HOST_PACKAGE
// for a host registered by that package alone; CHROMIUM overrides the
// browser (default /usr/bin/chromium).
import fs from 'node:fs';
import path from 'node:path';
import {
  CHROMIUM_EXTENSION_ID, assembleExtension, browserEnv, browserTests, cannotRun, controlTest, identity,
  installHost, makeFakeTools, packageUnderTest, preparePackage, requireEnv, runTests, tempRoot, waitFor,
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
  const pkg = packageUnderTest();
  const hostExe = pkg ? null : requireEnv('NATIVE_HOST_EXE');
  if (!fs.existsSync(CHROMIUM)) cannotRun(`${CHROMIUM} not found (apt-get install chromium)`);
  const root = tempRoot('native-host-chromium-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const userData = path.join(root, 'user-data');
  const stderrFile = path.join(root, 'chromium.stderr');
  const tools = makeFakeTools(root, majorOf(identity().version));
  const env = browserEnv(home, tools.bin);
  let host = { hostExe, launcher: null };
  let control = { passed: 0, failed: 0 };
  if (pkg) {
    // Chromium's one system folder; nothing registered per user.
    host = preparePackage(root, pkg, 'etc/chromium/native-messaging-hosts');
    const controlRoot = path.join(root, 'control');
    fs.mkdirSync(controlRoot);
    control = await runTests([controlTest(async () => {
      const { context, ext } = await launchChromium(controlRoot, env, path.join(controlRoot, 'chromium.stderr'));
      return { ext, close: () => context.close() };
    }, /^Specified native messaging host not found\.$/)]);
  } else {
    // Registered as a user would, into the custom --user-data-dir.
    installHost(['--host', hostExe, '--browser', 'chromium', '--extension-id', CHROMIUM_EXTENSION_ID,
      '--chromium-user-data-dir', userData], home);
  }

  const { context, ext } = await launchChromium(root, env, stderrFile, host.launcher);
  let result;
  try {
    result = await runTests(browserTests(ext, {
      home, hostExe: host.hostExe, calls: tools.calls, expected: tools.expected,
      errors: {
        hostExited: 'Native host has exited.',
        portHostExited: 'Native host has exited.',
        whenWriteFailed: ['Error when communicating with the native messaging host.'],
      },
      stderrMark: () => fs.statSync(stderrFile).size,
      stderrSince: (mark) => fs.readFileSync(stderrFile).subarray(mark).toString('utf8'),
    }));
  } finally {
    await context.close();
  }
  result.passed += control.passed;
  result.failed += control.failed;
  if (result.failed === 0 && !process.env.KEEP_BROWSER_FIXTURES) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`fixtures kept in ${root}`);
  console.log(`${result.passed} passed, ${result.failed} failed`);
  process.exit(result.failed === 0 ? 0 : 1);
}

function majorOf(version) {
  const dot = version.indexOf('.');
  return dot < 0 ? version : version.slice(0, dot);
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
