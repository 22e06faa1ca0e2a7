// The session view: the PC's picture as large as the window allows, a bar of actions above it,
// and what the session is doing (connecting, waiting for the person at the PC, why it did not
// start or why it ended). Everything the PC sends is shown as text.
import { SessionError, openSession } from '../session/connection.js';
import { clipboardPanel } from '../session/clipboard.js';
import { attachInput } from '../session/control.js';
import { FileSender } from '../session/files.js';
import { fileProgress, sessionEnd, sessionFailure, text } from '../text.js';
import { el } from './dom.js';

const QUALITY_MODES = ['auto', 'speed', 'quality'];
// A second press of Restart within this time restarts the PC.
const RESTART_ASK_MS = 5000;

// Shows a session with pc ({ id, key }, called `title`) in container. onStarted() runs once the
// session is up; onLeave() when the person goes back to the list.
export function showSession(container, options) {
  const { broker, keys, pc, title, onStarted, onLeave } = options;
  const message = el('p', { id: 'session-message' });
  const back = el('button', { id: 'session-back', type: 'button', text: text.backToList,
    on: { click: () => leave() } });
  const video = el('video', { id: 'picture', autoplay: true, playsinline: true });
  // Muted as a property (the attribute only counts in markup), so the picture may play on its
  // own.
  video.muted = true;
  const stage = el('div', { id: 'stage', tabindex: 0 }, video);
  // After a button, the keyboard goes back to the PC.
  const button = (id, label, fn) => el('button', { id, type: 'button', text: label,
    on: { click: () => { fn(); stage.focus(); } } });
  const quality = el('select', { id: 'quality', 'aria-label': text.qualityLabel },
    ...QUALITY_MODES.map((mode) => el('option', { value: mode, text: text.qualityModes[mode] })));
  const monitors = el('select', { id: 'monitor', 'aria-label': text.monitorLabel });
  const monitorMenu = el('label', { class: 'quality', hidden: true },
    el('span', { text: text.monitorLabel }), monitors);
  const sas = button('sas', text.sas, () => send({ t: 'sas' }));
  const lock = button('lock', text.lock, () => send({ t: 'lock' }));
  const restart = button('restart', text.restart, askRestart);
  const clip = clipboardPanel(sendText, () => session?.peer.sctp?.maxMessageSize ?? 0);
  clip.button.hidden = true;
  const picker = el('input', { id: 'file-picker', type: 'file', multiple: true, hidden: true,
    on: { change: () => { sendFiles(picker.files); picker.value = ''; } } });
  const filesButton = button('send-files', text.sendFiles, () => picker.click());
  filesButton.hidden = true;
  const transfer = el('p', { id: 'transfer', role: 'status' });
  const handoverText = el('span', { id: 'handover-question' });
  const handover = el('div', { id: 'handover', role: 'alertdialog', hidden: true }, handoverText,
    button('hand-over', text.handOver, () => answerHandover(true)),
    button('keep-it', text.keepIt, () => answerHandover(false)));
  const busyActions = el('div', { class: 'busy-actions', hidden: true },
    el('button', { id: 'wait-free', type: 'button', text: text.waitFree,
      on: { click: () => askPc('watch', text.waitingFree) } }),
    el('button', { id: 'take-over', type: 'button', text: text.takeOver,
      on: { click: () => askPc('takeover', text.askingTakeover) } }));
  const tools = el('div', { class: 'session-tools', hidden: true },
    button('key-frame', text.keyFrame, () => send({ t: 'kf' })),
    el('label', { class: 'quality' }, el('span', { text: text.qualityLabel }), quality),
    monitorMenu,
    sas, lock, restart, clip.button, filesButton, picker,
    button('full-screen', text.fullScreen, fullScreen),
    button('disconnect', text.disconnect, () => leave()));
  const view = el('section', { id: 'session', 'data-state': 'connecting' },
    el('div', { class: 'session-bar' },
      el('div', { class: 'session-title', id: 'session-title', text: title }), tools),
    el('div', { class: 'session-note' }, message, busyActions, back),
    handover, clip.panel, transfer,
    stage);
  container.replaceChildren(view);
  document.body.dataset.view = 'session';
  message.textContent = text.connectingTo(title);

  let session = null;
  let info = null;
  let detach = () => {};
  let ended = false;
  let files = null;
  let watching = false;
  let stopListening = () => {};
  let handoverTimer = null;

  function sendFiles(list) {
    if (files && !ended && list?.length) files.add(list);
  }

  function sendText(data) {
    if (session?.control.readyState === 'open') session.control.send(data);
  }

  function send(m) {
    sendText(JSON.stringify(m));
  }

  function end(sentence) {
    if (ended) return;
    ended = true;
    detach();
    closeHandover();
    document.removeEventListener('fullscreenchange', onFullScreen);
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    session?.peer.close();
    view.dataset.state = 'ended';
    tools.hidden = true;
    message.textContent = sentence;
  }

  function leave() {
    stopListening();
    if (watching) broker.send(pc.id, { kind: 'unwatch' }).catch(() => {});
    end('');
    onLeave();
  }

  // The PC is busy: this browser may wait for it ("watch", told "free") or ask the person using
  // it to hand it over ("takeover"); either way the session starts again once the PC lets it.
  function offerWaiting() {
    busyActions.hidden = false;
    stopListening = broker.onSignal((signal) => {
      const m = signal.payload;
      if (signal.from !== pc.id) return;
      if (m?.kind === 'free' && watching) again();
      else if (m?.kind === 'takeover_result' && m.ok) again();
      else if (m?.kind === 'takeover_result') {
        message.textContent = text.takeoverFailed[m.reason] ?? text.takeoverFailed.busy;
        busyActions.hidden = false;
      }
    });
  }

  function again() {
    stopListening();
    watching = false;
    showSession(container, options);
  }

  async function askPc(kind, sentence) {
    busyActions.hidden = true;
    watching ||= kind === 'watch';
    message.textContent = sentence;
    try {
      await broker.send(pc.id, { kind });
    } catch (err) {
      message.textContent = text.sessionFailed.failed(err.message);
      busyActions.hidden = false;
    }
  }

  // Someone asks to take over: the question, its seconds counting down; no answer is a no at
  // the PC.
  function askHandover(name, seconds) {
    clearInterval(handoverTimer);
    let left = Math.max(1, Math.floor(Number(seconds)) || 30);
    const show = () => { handoverText.textContent = text.handoverQuestion(name, left); };
    show();
    handover.hidden = false;
    handoverTimer = setInterval(() => {
      left -= 1;
      if (left <= 0) closeHandover();
      else show();
    }, 1000);
  }

  function closeHandover() {
    clearInterval(handoverTimer);
    handover.hidden = true;
  }

  function answerHandover(yes) {
    closeHandover();
    send({ t: 'handover_answer', d: yes });
  }

  function askRestart() {
    if (restart.dataset.asking) {
      delete restart.dataset.asking;
      restart.textContent = text.restart;
      send({ t: 'restart' });
      return;
    }
    restart.dataset.asking = 'yes';
    restart.textContent = text.restartSure;
    setTimeout(() => {
      delete restart.dataset.asking;
      restart.textContent = text.restart;
    }, RESTART_ASK_MS);
  }

  async function fullScreen() {
    if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
    await view.requestFullscreen().catch(() => {});
    // Where the browser can, keys such as Escape or Alt+Tab go to the PC too.
    if (document.fullscreenElement) await navigator.keyboard?.lock?.().catch(() => {});
  }

  // The monitor shown, as info gives it; its size in pixels for the pointer.
  function monitor() {
    const shown = info?.monitors?.find?.((m) => m.id === info.monitor);
    return shown?.w > 0 && shown?.h > 0 ? shown : { w: info?.w || 1, h: info?.h || 1 };
  }

  function onInfo(m) {
    info = m;
    view.dataset.state = 'live';
    tools.hidden = false;
    message.textContent = '';
    if (QUALITY_MODES.includes(m.mode)) quality.value = m.mode;
    showMonitors(Array.isArray(m.monitors) ? m.monitors : [], String(m.monitor ?? ''));
    sas.hidden = !m.sas;
    lock.hidden = restart.hidden = !m.power;
    clip.button.hidden = !m.clipboard;
    filesButton.hidden = !m.files;
    if (m.files && !files) {
      const report = (r) => { transfer.textContent = fileProgress(r); };
      files = new FileSender(pc.id, session.files, report);
    }
  }

  // The PC's monitors to choose from, the one shown selected; only when there is a choice.
  function showMonitors(list, shown) {
    const valid = list.filter((m) => typeof m?.id === 'string');
    monitors.replaceChildren(...valid.map((m, i) =>
      el('option', { value: m.id, text: text.monitorName(m, i) })));
    monitors.value = shown;
    monitorMenu.hidden = valid.length < 2;
  }

  monitors.addEventListener('change', () => {
    send({ t: 'monitor', c: monitors.value });
    stage.focus();
  });

  const fullScreenButton = tools.querySelector('#full-screen');
  const onFullScreen = () => {
    fullScreenButton.textContent = document.fullscreenElement ? text.leaveFullScreen
      : text.fullScreen;
  };
  document.addEventListener('fullscreenchange', onFullScreen);

  quality.addEventListener('change', () => {
    send({ t: 'quality', mode: quality.value });
    stage.focus();
  });

  openSession({ broker, keys, pc,
    onConfirming: () => { message.textContent = text.confirming(title); } })
    .then((opened) => {
      session = opened;
      if (ended) return session.peer.close();
      video.srcObject = session.stream;
      video.play().catch(() => {});
      session.control.addEventListener('message', (e) => {
        let m;
        try {
          m = JSON.parse(e.data);
        } catch {
          return;
        }
        if (m?.t === 'info') onInfo(m);
        else if (m?.t === 'clip' && info?.clipboard && typeof m.text === 'string') {
          clip.received(m.text);
        } else if (m?.t === 'handover') askHandover(String(m.name ?? ''), m.seconds);
        else if (m?.t === 'handover_cancel') closeHandover();
        // The PC closes the connection right after its farewell, which can take the browser a
        // while to notice.
        else if (m?.t === 'bye') end(sessionEnd(String(m.reason), String(m.name ?? '')));
      });
      const lost = () => end(sessionEnd('lost'));
      session.control.addEventListener('close', lost);
      session.peer.addEventListener('connectionstatechange', () => {
        if (['failed', 'closed'].includes(session.peer.connectionState)) lost();
      });
      const stopInput = attachInput(stage, video, send, monitor);
      const dropping = (e) => {
        if (!info?.files || !e.dataTransfer?.types.includes('Files')) return;
        e.preventDefault();
        if (e.type === 'drop') sendFiles(e.dataTransfer.files);
      };
      stage.addEventListener('dragover', dropping);
      stage.addEventListener('drop', dropping);
      const paste = (e) => info?.clipboard && !e.target.closest?.('#clip-panel') && clip.paste(e);
      document.addEventListener('paste', paste);
      detach = () => {
        stopInput();
        document.removeEventListener('paste', paste);
      };
      stage.focus();
      onStarted();
    }, (err) => {
      end(err instanceof SessionError ? sessionFailure(err) : text.sessionFailed.failed(err));
      view.dataset.state = 'failed';
      if (err instanceof SessionError && err.reason === 'busy') {
        offerWaiting();
        // This browser's own session that did not start (left, refused, cut) holds the PC until
        // the PC gives up on it: wait for that.
        if (err.by && err.by === broker.name) {
          askPc('watch', `${message.textContent} ${text.waitingOwn}`);
        }
      }
    });
}
