// Drives the native side through the bridge and writes every outcome to the log as "TEST ..."
// lines, which the end-to-end test reads back. Phases advance on title-bar close requests.
'use strict';

const bridge = window.__INSTALLER_BRIDGE__;
const report = (text) => bridge.invoke('log', { message: 'TEST ' + text });
const show = (text) => { document.getElementById('phase').textContent = text; };

async function outcome(promise) {
  try {
    return 'resolved ' + JSON.stringify(await promise);
  } catch (error) {
    return 'rejected ' + (error instanceof Error ? error.message : 'with a non-Error ' + String(error));
  }
}

async function phaseOne(base) {
  await report('unknown ' + await outcome(bridge.invoke('Install', {})));
  await report('missing ' + await outcome(bridge.invoke('write_extra_app_info', { name: 'Shell Test Product' })));
  await report('illtyped ' + await outcome(bridge.invoke('log', { message: 42 })));
  await report('extra ' + await outcome(bridge.invoke('write_extra_app_info', {
    name: 'Shell Test Product', info: '{"channel":"test"}' })));
  await report('resize ' + await outcome(bridge.setWindowSize(588, 388)));

  // Neither a frame nor a pop-up may bring another origin into this window.
  const frame = document.createElement('iframe');
  frame.src = base + '/frame';
  document.body.appendChild(frame);
  await report('popup ' + String(window.open(base + '/popup')));

  const tricky = base + "/track?state=it's\\back\nline\u2028');location.href=('" + base + "/evil');('&nocache=2";
  await report('tracker expects ' + new URL(tricky).href);
  await bridge.invoke('post_state_to_tracer', { url: base + '/track?state=first&nocache=1' });
  await report('tracking answer ' + await outcome(bridge.invoke('post_state_to_tracer', { url: tricky })));

  // Refused: the page stays, which the later phases prove.
  window.location.href = base + '/escape';
}

async function phaseTwo() {
  const stops = ['install_state_changed', 'install_finished'].map((event) =>
    bridge.listen(event, (payload) => report('event ' + event + ' ' + JSON.stringify(payload))));
  await report('install ' + await outcome(bridge.invoke('install', {
    name: 'Shell Test Product', appId: 'com.example.shelltest', feedUrl: 'http://127.0.0.1:9/latest-mac.yml',
    business: 'tools', product: 'shelltest', brand: 'plain' })));
  stops.forEach((stop) => stop());
}

// What frames and the page's policy let through: each frame reports what it could reach, the
// page what ran of what its policy forbids. Remote loads must never reach the tracking server.
async function framesAndPolicy(base) {
  // The policy allows no frames at all: a frame of the page's own origin must not even run. Each
  // that ran would report what it found; they are given a few seconds to try.
  window.addEventListener('message', (event) => {
    const text = event.data && event.data.frameReport;
    if (typeof text === 'string') report('frame ' + text);
  });
  const loaded = (frame) => new Promise((resolve) => { frame.onload = resolve; });
  const sameOrigin = document.createElement('iframe');
  sameOrigin.src = '/frame.html#same-origin';
  const sandboxed = document.createElement('iframe');
  sandboxed.sandbox = 'allow-scripts';
  sandboxed.src = '/frame.html#sandboxed';
  const frames = Promise.all([loaded(sameOrigin), loaded(sandboxed)]);
  document.body.append(sameOrigin, sandboxed);
  await Promise.race([frames, new Promise((resolve) => setTimeout(resolve, 3000))]);
  await new Promise((resolve) => setTimeout(resolve, 500));

  await report('inline script ' + typeof window.inlineScriptRan);
  await report('inline style ' + getComputedStyle(document.getElementById('styled')).color);
  let evaluated;
  try {
    evaluated = 'ran ' + eval('1 + 1');
  } catch (error) {
    evaluated = 'refused ' + error.name;
  }
  await report('eval ' + evaluated);
  const remote = await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = base + '/remote-script';
    script.onload = () => resolve('loaded');
    script.onerror = () => resolve('refused');
    document.head.append(script);
  });
  await report('remote script ' + remote);
  const image = await new Promise((resolve) => {
    const picture = new Image();
    picture.onload = () => resolve('loaded');
    picture.onerror = () => resolve('refused');
    picture.src = base + '/remote-image';
  });
  await report('remote image ' + image);

  // Neither a tracking page nor, once that has tried, the page can bring the app's page into the
  // tracking window. A close request says the tracking page has had its go.
  await bridge.invoke('post_state_to_tracer', { url: base + '/track?escape=app&state=Parsing&nocache=1' });
  bridge.onCloseRequested(async () => {
    await bridge.invoke('post_state_to_tracer', { url: 'app://localhost/index.html#from-page' });
    await report('asked for the app page');
  });
}

// The real install command, called again while its first run is downloading: the second call is
// answered at once and the first run goes on to its single install_finished. Then quits.
async function installTwice() {
  let finished = 0;
  bridge.listen('install_finished', (payload) => {
    finished += 1;
    report('event install_finished ' + JSON.stringify(payload));
  });
  const downloading = new Promise((resolve) => {
    bridge.listen('install_state_changed', (payload) => {
      if (payload.state === 'Downloading') resolve();
    });
  });
  const product = {
    name: 'Vellora Tonemill Converter', appId: 'com.vellora.tonemill.converter', feedUrl: '',
    business: 'music', product: 'tonemill', brand: 'vellora' };
  const first = outcome(bridge.invoke('install', product));
  await downloading;
  await report('second install ' + await outcome(bridge.invoke('install', product)) + ' after ' + finished + ' finished');
  await report('first install ' + await first + ' after ' + finished + ' finished');
  await bridge.invoke('quit_app', {});
}

async function main() {
  await bridge.invoke('log', { message: 'frontend init' });
  const initText = await bridge.invoke('init', {});
  await report('init ' + typeof initText + ' ' + initText);
  await bridge.invoke('log', { message: '' });
  const traceURL = new URL(JSON.parse(initText).env.traceURL);

  if (traceURL.searchParams.get('mode') === 'install-twice') {
    show('install twice');
    await installTwice();
    return;
  }

  if (traceURL.searchParams.get('mode') === 'frames') {
    show('frames');
    await framesAndPolicy(traceURL.origin);
    await report('frames done');
    return;
  }

  // Without a close handler the title bar must still be able to end the installer.
  if (traceURL.searchParams.get('mode') === 'no-close-handler') {
    show('no close handler');
    await report('ready without a close handler');
    return;
  }

  let closeRequests = 0;
  bridge.onCloseRequested(async () => {
    closeRequests += 1;
    await report('close requested ' + closeRequests);
    if (closeRequests === 1) {
      show('phase 2');
      await phaseTwo();
      await report('phase 2 done');
    } else {
      await bridge.invoke('quit_app', {});
    }
  });
  show('phase 1');
  await phaseOne(traceURL.origin);
  await report('phase 1 done');
}

main().catch((error) => report('page failed: ' + (error && error.message)));
