// Benchmark, run by hand: round trips through headless Chromium to the real
// host and to the minimal echo host, in the same browser run.
//
//   NATIVE_HOST_EXE=build/native_host ECHO_HOST_EXE=build/tests/browser/browser_echo_host \
//     node tests/browser/bench.mjs
//
// Figures: one-shot sendNativeMessage (a host started per message), median
// over 50; one port carrying 1,000 requests one at a time, and 1,000 sent at
// once (median of 5 runs each). The hosts see the machine's own PATH, so the
// real host's start-up includes its package queries against this machine;
// FAKE_PACKAGE_TOOLS=1 puts the suites' fake dpkg and rpm first instead.
import fs from 'node:fs';
import path from 'node:path';
import {
  CHROMIUM_EXTENSION_ID, cannotRun, installHost, makeFakeTools, requireEnv, tempRoot,
} from './lib/common.mjs';
import { CHROMIUM, launchChromium } from './chromium.mjs';

const ONE_SHOTS = 50;
const PORT_MESSAGES = 1000;
const PORT_RUNS = 5;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  const hostExe = requireEnv('NATIVE_HOST_EXE');
  const echoExe = process.env.ECHO_HOST_EXE
    ?? path.join(path.dirname(hostExe), 'tests', 'browser', 'browser_echo_host');
  if (!fs.existsSync(echoExe)) {
    console.error(`echo host not found: ${echoExe} (build the target browser_echo_host, or set ECHO_HOST_EXE)`);
    process.exit(2);
  }
  if (!fs.existsSync(CHROMIUM)) cannotRun(`${CHROMIUM} not found`);
  const root = tempRoot('native-host-bench-');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const userData = path.join(root, 'user-data');
  const hosts = { host: 'com.kestrix.native_host', echo: 'com.kestrix.echo_host' };
  for (const [name, exe] of [[hosts.host, hostExe], [hosts.echo, echoExe]]) {
    installHost(['--name', name, '--host', exe, '--browser', 'chromium',
      '--extension-id', CHROMIUM_EXTENSION_ID, '--chromium-user-data-dir', userData], home);
  }
  const env = { ...process.env, HOME: home };
  if (process.env.FAKE_PACKAGE_TOOLS === '1') env.PATH = `${makeFakeTools(root, '5').bin}:${env.PATH}`;
  delete env.KESTRIX_LOGLEVEL;
  const { context, ext } = await launchChromium(root, env, path.join(root, 'chromium.stderr'));
  const request = { act: 'get_protocols', b_name: 'bench', b_ver: '1' };
  const requests = Array.from({ length: PORT_MESSAGES }, () => request);
  const rows = [];
  try {
    for (const [label, name] of [['native_host', hosts.host], ['echo host', hosts.echo]]) {
      await ext.call('oneShotTimes', name, request, 3);  // warm-up
      const times = await ext.call('oneShotTimes', name, request, ONE_SHOTS);
      const runs = { sequential: [], burst: [] };
      for (let i = 0; i < PORT_RUNS; i++) {
        for (const mode of ['sequential', 'burst']) {
          const r = await ext.call('portRun', name, requests, mode, false);
          if (r.count !== PORT_MESSAGES || r.error) throw new Error(`${label} ${mode}: ${JSON.stringify(r)}`);
          runs[mode].push(r.ms);
        }
      }
      rows.push({ label, oneShot: median(times), sequential: median(runs.sequential), burst: median(runs.burst) });
    }
  } finally {
    await context.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
  const tools = process.env.FAKE_PACKAGE_TOOLS === '1' ? 'fake' : "this machine's";
  console.log(`${CHROMIUM}, ${tools} dpkg and rpm, ${ONE_SHOTS} one-shots, ports of ${PORT_MESSAGES} messages, median of ${PORT_RUNS} runs`);
  console.log('host          one-shot ms   1,000 one at a time ms (msg/s)   1,000 at once ms (msg/s)');
  for (const r of rows) {
    const rate = (ms) => Math.round(PORT_MESSAGES / (ms / 1000));
    console.log(`${r.label.padEnd(12)}  ${r.oneShot.toFixed(1).padStart(11)}   `
      + `${r.sequential.toFixed(0).padStart(8)} (${String(rate(r.sequential)).padStart(6)})`
      + `                 ${r.burst.toFixed(0).padStart(6)} (${String(rate(r.burst)).padStart(6)})`);
  }
}

await main();
