/*
 * Holds four complete HTML pages and one icon in the program itself, so handing one out reads no
 * file. The welcome page drives itself by polling the control API, while the two launch pages
 * mostly wait: their parent window posts tdDock messages that set the status and finally name the
 * URL that replaces the placeholder. The larger launch page embeds the animated loader in an
 * iframe by its path, so both have to be reachable from the same origin. Scripts find elements by
 * id, so an id has to change in markup and script together.
 */
#include "control/routes/held_pages.h"

#include <array>

namespace td::control::routes {
namespace {

// Each refresh sends three requests, and each has its own failure handler, so one failing route
// does not hold back the other rows. A failed agent answer leaves the last real names standing; a
// failed bridge answer turns that row to waiting. schedule clears the old timer before setting a
// new one, which keeps overlapping refreshes from multiplying the polling. Tries 0 to 5 wait 5 s,
// 6 to 11 wait 10 s, and the 30 s limit is reached at try 30. A hidden page stops this timer and
// refreshes at once when shown again.
constexpr std::string_view kWelcomePage = R"page(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Welcome to Velk</title>
<style>
  html, body { margin: 0; min-height: 100%; }
  body { background: #0d1117; color: #c9d1d9; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif;
    display: flex; justify-content: center; }
  main { width: min(620px, 92vw); padding: 48px 0; }
  h1 { margin: 0 0 4px; font-size: 26px; font-weight: 600; color: #e6edf3; }
  .lead { margin: 0 0 28px; color: #8b949e; }
  ul { list-style: none; margin: 0 0 28px; padding: 0; border: 1px solid #30363d; border-radius: 8px; }
  li { display: flex; gap: 12px; padding: 14px 16px; border-top: 1px solid #21262d; }
  li:first-child { border-top: 0; }
  .mark { flex: none; width: 10px; height: 10px; margin-top: 7px; border-radius: 50%; background: #30363d; }
  .mark.good { background: #3fb950; }
  .mark.wait { background: #d29922; }
  .label { font-weight: 600; color: #e6edf3; }
  .detail { color: #8b949e; }
  button { background: #00b8b1; color: #0d1117; border: 0; border-radius: 6px; padding: 8px 16px;
    font: inherit; font-weight: 600; cursor: pointer; }
  button:disabled { opacity: 0.5; cursor: default; }
  .hint { margin: 8px 0 0; color: #8b949e; font-size: 13px; }
</style>
</head>
<body>
<main>
  <h1 id="title">Your workspace is ready</h1>
  <p class="lead" id="lead"></p>
  <ul>
    <li><span class="mark good"></span><div><div class="label">Your editor</div>
      <div class="detail">VS Code runs in your workspace, with your project in it.</div></div></li>
    <li><span class="mark wait" id="ai-mark"></span><div><div class="label">Your AIs</div>
      <div class="detail" id="ai-detail">checking who is signed in…</div></div></li>
    <li><span class="mark good"></span><div><div class="label">Velk skills</div>
      <div class="detail">Your AIs know how to drive Tessaren, the wiki and your workspace.</div></div></li>
    <li><span class="mark wait" id="bridge-mark"></span><div><div class="label">Velk Bridge</div>
      <div class="detail" id="bridge-detail">checking…</div></div></li>
  </ul>
  <button type="button" id="manage">Choose your AI</button>
  <p class="hint" id="hint">Sign in to Claude Code, Codex or another AI. You can add more later from the AI menu.</p>
</main>
<script>
(function () {
  var port = new URLSearchParams(location.search).get('control');
  if (!port || !/^\d{1,5}$/.test(port)) port = '47084';
  var api = 'http://127.0.0.1:' + port;
  var $ = function (id) { return document.getElementById(id); };

  function getJson(path) {
    return fetch(api + path, { cache: 'no-store' }).then(function (r) { return r.json(); });
  }

  var settled = { ai: false, bridge: false, setup: false };

  function showSetup(answer) {
    var state = answer && typeof answer === 'object' ? (answer.state || answer.setup_state) : null;
    if (state === 'in-progress' || state === 'never-run') {
      $('title').textContent = 'Finishing setup';
      $('lead').textContent = 'This takes a few minutes. This page updates by itself.';
      settled.setup = false;
    } else if (state === 'error') {
      $('title').textContent = 'Setup needs your attention';
      $('lead').textContent = 'Tessaren shows what it needs in its setup screen.';
      settled.setup = false;
    } else {
      $('title').textContent = 'Your workspace is ready';
      $('lead').textContent = '';
      settled.setup = true;
    }
  }

  function joinNames(names) {
    if (names.length < 2) return names.join('');
    return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
  }

  function showAis(answer) {
    var agents = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.agents) ? answer.agents : null);
    if (!answer || answer.ok === false || answer.error || !agents) {
      // Keep the last real row; say that it is being checked.
      if (!settled.ai) $('ai-detail').textContent = 'checking who is signed in…';
      return;
    }
    var names = agents.filter(function (a) { return a && a.authed === true; }).map(function (a) {
      return String(a.display_name || a.displayName || a.label || a.name || a.id || 'AI');
    });
    settled.ai = true;
    if (names.length) {
      $('ai-detail').textContent = joinNames(names) + (names.length === 1 ? ' is signed in' : ' are signed in');
      $('ai-mark').className = 'mark good';
      $('manage').textContent = 'Manage AIs';
      $('hint').textContent = 'Add another AI, switch accounts, or sign out.';
    } else {
      $('ai-detail').textContent = 'none signed in yet';
      $('ai-mark').className = 'mark wait';
      $('manage').textContent = 'Choose your AI';
      $('hint').textContent = 'Sign in to Claude Code, Codex or another AI. You can add more later from the AI menu.';
    }
  }

  function showBridge(answer) {
    var a = answer && typeof answer === 'object' ? answer : {};
    var direct = a.checks && a.checks.direct_api;
    var connected = a.ok === true || a.alive === true || a.healthy === true || a.connected === true ||
      (direct && direct.ok === true);
    settled.bridge = connected;
    $('bridge-mark').className = connected ? 'mark good' : 'mark wait';
    $('bridge-detail').textContent = connected
      ? 'Connected: desktop features such as screenshots and notifications work.'
      : 'The Velk Bridge app is not running. Start it for desktop features.';
  }

  function refresh() {
    return Promise.all([
      getJson('/setup/state').then(showSetup, function () { showSetup(null); }),
      getJson('/agents/catalog').then(showAis, function () { showAis(null); }),
      getJson('/vb/health').then(showBridge, function () { showBridge(null); })
    ]);
  }

  // Poll while visible: every 5 s for six tries, 5 s longer after every six, at most 30 s;
  // every 30 s once everything has settled.
  var tries = 0;
  var timer = null;
  function schedule() {
    clearTimeout(timer);
    if (document.hidden) return;
    var all = settled.ai && settled.bridge && settled.setup;
    var wait = all ? 30000 : Math.min(30000, 5000 * (1 + Math.floor(tries / 6)));
    timer = setTimeout(function () {
      tries++;
      refresh().then(schedule, schedule);
    }, wait);
  }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) { clearTimeout(timer); return; }
    refresh().then(schedule, schedule);
  });
  refresh().then(schedule, schedule);

  // Sign-in changes arrive at once through the long poll.
  var generation = 0;
  function watch() {
    fetch(api + '/agents/changes?since=' + generation + '&wait=25', { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (answer) {
        var next = answer && typeof answer.generation === 'number' ? answer.generation : generation;
        if (next !== generation) {
          generation = next;
          setTimeout(function () { if (!document.hidden) refresh(); }, 300);
        }
        watch();
      }, function () { setTimeout(watch, 5000); });
  }
  watch();

  $('manage').addEventListener('click', function () {
    var button = $('manage');
    button.disabled = true;
    fetch(api + '/agents/present', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ manage: true })
    }).catch(function () {}).then(function () { button.disabled = false; });
  });
})();
</script>
</body>
</html>
)page";

constexpr std::string_view kDockLaunchPage = R"page(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Launching…</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { background: #0d1117; color: #c9d1d9; display: flex; align-items: center; justify-content: center;
    font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; transition: opacity 120ms ease-out; }
  body.gone { opacity: 0; }
  main { width: min(560px, 92vw); text-align: center; }
  iframe { width: 180px; height: 180px; border: 0; background: transparent; }
  h1 { margin: 4px 0 6px; font-size: 20px; font-weight: 600; color: #e6edf3; }
  .brief { margin: 0 0 14px; color: #8b949e; }
  .status { font-weight: 500; }
  .dots { display: inline-block; width: 1.5em; text-align: left; }
  .elapsed { color: #8b949e; white-space: pre; }
  .failed .status { color: #f85149; }
  .activity { min-height: 1.4em; margin-top: 8px; color: #8b949e; font: 12px/1.4 ui-monospace, monospace;
    white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  button { margin-top: 12px; background: transparent; color: #8b949e; border: 1px solid #30363d;
    border-radius: 6px; padding: 3px 10px; font: inherit; font-size: 12px; cursor: pointer; }
  button:hover { color: #c9d1d9; border-color: #8b949e; }
  pre { display: none; text-align: left; max-height: 40vh; overflow: auto; margin: 10px 0 0; padding: 8px;
    background: #010409; border: 1px solid #30363d; border-radius: 6px; font: 12px/1.4 ui-monospace, monospace; }
  pre.open { display: block; }
  pre .cmd { color: #79c0ff; }
  pre .err { color: #f85149; }
</style>
</head>
<body>
<main id="main">
  <iframe id="loader" title="" src="/orbital-loader.html?bg=transparent&amp;cs=normal&amp;margin=10&amp;emerge=1&amp;orbit=20"></iframe>
  <h1 id="name">Starting your app</h1>
  <p class="brief" id="brief" hidden></p>
  <div><span class="status" id="status">Preparing your workspace</span><span class="dots" id="dots"></span><span class="elapsed" id="elapsed"></span></div>
  <div class="activity" id="activity"></div>
  <button type="button" id="toggle">Details</button>
  <pre id="console"></pre>
</main>
<script>
(function () {
  var params = new URLSearchParams(location.search);
  var $ = function (id) { return document.getElementById(id); };

  $('name').textContent = params.get('name') || 'Starting your app';

  // The first sentence: up to the first . : ! or ? followed by white space or the end.
  var brief = params.get('brief');
  if (brief) {
    var match = /[.:!?](\s|$)/.exec(brief);
    var first = (match ? brief.slice(0, match.index) : brief).replace(/[\s.,;:!?]+$/, '');
    if (first) {
      $('brief').textContent = first + '.';
      $('brief').hidden = false;
    }
  }

  var bg = params.get('bg');
  if (bg && /^#[0-9a-fA-F]{3,8}$/.test(bg)) document.body.style.background = bg;

  var favicon = params.get('favicon');
  if (favicon) {
    try {
      var icon = new URL(favicon, location.href);
      if (icon.protocol === 'http:' || icon.protocol === 'https:' || /^data:image\//.test(icon.href)) {
        var link = document.createElement('link');
        link.rel = 'icon';
        link.href = icon.href;
        document.head.appendChild(link);
      }
    } catch (e) { /* no icon */ }
  }

  // Status with animated dots and a counter from 3 s on.
  var stepStart = Date.now();
  var budget = null;
  var frozen = false;
  var dots = 0;
  setInterval(function () {
    if (frozen) return;
    dots = (dots + 1) % 4;
    $('dots').textContent = '...'.slice(0, dots);
  }, 380);
  function tick() {
    if (frozen) return;
    var seconds = Math.floor((Date.now() - stepStart) / 1000);
    var text = '';
    if (seconds >= 3) {
      text = '  ' + seconds + 's';
      if (seconds >= 20) {
        text += budget ? '  (this step is allowed up to ' + budget + 's)' : '  (still working, not stuck)';
      }
    }
    $('elapsed').textContent = text;
  }
  setInterval(tick, 250);

  // The details console: at most 400 lines, commands and errors marked.
  var consoleBox = $('console');
  function setOpen(open) {
    consoleBox.classList.toggle('open', open);
    $('toggle').textContent = open ? 'Hide details' : 'Details';
  }
  $('toggle').addEventListener('click', function () { setOpen(!consoleBox.classList.contains('open')); });
  function addLog(line) {
    var row = document.createElement('div');
    row.textContent = line;
    if (line.indexOf('$ ') === 0) row.className = 'cmd';
    else if (line.indexOf('\u2717') === 0 || line.indexOf('stderr:') === 0) row.className = 'err';
    consoleBox.appendChild(row);
    while (consoleBox.childNodes.length > 400) consoleBox.removeChild(consoleBox.firstChild);
    consoleBox.scrollTop = consoleBox.scrollHeight;
    $('activity').textContent = line.length > 120 ? line.slice(0, 117) + '\u2026' : line;
  }

  function webUrl(value) {
    try {
      var url = new URL(value, location.href);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch (e) { return null; }
  }

  var heard = false;
  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var msg = event.data && event.data.tdDock;
    if (!msg || typeof msg !== 'object') return;
    heard = true;
    if (typeof msg.budget === 'number' && msg.budget > 0) budget = Math.round(msg.budget);
    if (typeof msg.status === 'string') {
      $('status').textContent = msg.status;
      stepStart = Date.now();
      frozen = false;
      $('main').classList.remove('failed');
      tick();
    }
    if (typeof msg.log === 'string') msg.log.split('\n').forEach(addLog);
    if (msg.failed !== undefined && msg.failed !== false && msg.failed !== null) {
      var seconds = Math.floor((Date.now() - stepStart) / 1000);
      frozen = true;
      $('main').classList.add('failed');
      if (typeof msg.failed === 'string') $('status').textContent = msg.failed;
      $('dots').textContent = '';
      $('elapsed').textContent = '  stopped after ' + seconds + 's';
      setOpen(true);
    }
    if (typeof msg.navigate === 'string') {
      var url = webUrl(msg.navigate);
      if (!url) return;
      $('status').textContent = 'Ready: opening';
      frozen = true;
      $('dots').textContent = '';
      $('elapsed').textContent = '';
      document.body.classList.add('gone');
      setTimeout(function () { location.replace(url); }, 120);
    }
  });

  // A placeholder nobody talks to asks its parent to adopt it again.
  var slug = params.get('slug');
  if (slug && window.parent !== window) {
    setTimeout(function ask() {
      if (heard) return;
      window.parent.postMessage({ tdDockOrphan: slug }, '*');
      setTimeout(ask, 3000);
    }, 4000);
  }
})();
</script>
</body>
</html>
)page";

// Phases overlap on one play clock. With the defaults, gathering runs from 0 to 5 s, drawing from
// 5 - 0.9 = 4.1 to 5.6, shrinking from 4.1 + 1.5 - 0.4 = 5.2 to 5.8, and settling from 5.8 to 6.8.
// The clock adds up scaled steps, so changing speed midway causes no jump, and a step is capped at
// 0.1 s so that a paused page resumes smoothly. Each particle is four floats: the stride is 16
// bytes and the seed sits at byte 12, so the array layout and both attribute pointers must change
// together. The defaults give 80 * 24 = 1920 particles.
constexpr std::string_view kOrbitalLoaderPage = R"page(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="color-scheme" id="scheme" content="normal">
<title>Loading</title>
<style>
  html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: #0d1117; }
  canvas { display: block; width: 100%; height: 100%; }
</style>
</head>
<body>
<canvas id="stage"></canvas>
<script>
(function () {
  var query = new URLSearchParams(location.search);
  var overrides = (window.__velkLoader && typeof window.__velkLoader === 'object') ? window.__velkLoader : {};
  var light = /^(lightweight|light)$/.test(query.get('mode') || '');
  function num(name, fallback) {
    var raw = query.get(name);
    if (raw !== null && raw !== '' && isFinite(Number(raw))) return Number(raw);
    if (typeof overrides[name] === 'number' && isFinite(overrides[name])) return overrides[name];
    return fallback;
  }
  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  // Phase lengths in seconds: particles gather (pt), the ring draws (dt), it contracts (ct) and
  // settles around the logo (st); llead and tlead start the logo and its glow that much earlier.
  var cfg = {
    pt: num('pt', 5), dt: num('dt', 1.5), ct: num('ct', 0.6), st: num('st', 1),
    logo: num('logo', 100), llead: num('llead', 0.9), tlead: num('tlead', 0.4), emerge: num('emerge', 1),
    speed: clamp(num('speed', 100), 5, 300), orbit: num('orbit', 0), margin: clamp(num('margin', 0), -70, 90),
    hint: num('hint', 0), fps: num('fps', light ? 30 : 60), dpr: clamp(num('dpr', light ? 1 : 2), 1, 3),
    seg: Math.round(clamp(num('seg', light ? 48 : 80), 24, 128)), aa: num('aa', light ? 0 : 1)
  };

  var cs = query.get('cs');
  if (cs === 'normal' || cs === 'dark') document.getElementById('scheme').content = cs;

  var background = [13 / 255, 17 / 255, 23 / 255, 1];
  function setBackground(value) {
    if (value === 'transparent') {
      background = [0, 0, 0, 0];
      document.documentElement.style.background = document.body.style.background = 'transparent';
      return;
    }
    var hex = String(value).replace(/^#/, '');
    if (!/^([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(hex)) return;
    if (hex.length === 3) hex = hex.replace(/./g, '$&$&');
    var n = parseInt(hex, 16);
    background = [(n >> 16 & 255) / 255, (n >> 8 & 255) / 255, (n & 255) / 255, 1];
    document.documentElement.style.background = document.body.style.background = '#' + hex;
  }
  if (query.get('bg') !== null) setBackground(query.get('bg'));
  else if (typeof overrides.bg === 'string') setBackground(overrides.bg);

  var canvas = document.getElementById('stage');
  var gl = null;
  try {
    gl = canvas.getContext('webgl', { antialias: cfg.aa !== 0, premultipliedAlpha: false, alpha: true });
  } catch (e) { gl = null; }

  window.addEventListener('message', function (event) {
    var msg = event.data && event.data.velkLoader;
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.hint === 'number') cfg.hint = msg.hint;
    if (typeof msg.bg === 'string') setBackground(msg.bg);
    if (typeof msg.fps === 'number') cfg.fps = msg.fps === 0 ? 0 : Math.max(20, msg.fps);
    if (typeof msg.margin === 'number') cfg.margin = clamp(msg.margin, -70, 90);
    if (typeof msg.speed === 'number') cfg.speed = clamp(msg.speed, 5, 300);
    if (typeof msg.orbit === 'number') cfg.orbit = msg.orbit;
    if (typeof msg.logo === 'number') cfg.logo = msg.logo;
  });

  if (!gl) return;  // the plain background stays

  var vertexSource = [
    'attribute vec3 a_pos;',
    'attribute float a_seed;',
    'uniform float u_gather, u_draw, u_shrink, u_settle, u_turn, u_scale, u_time;',
    'uniform vec2 u_aspect;',
    'varying float v_alpha;',
    'void main() {',
    '  float angle = a_pos.x + u_time * (0.35 + a_seed * 0.25);',
    '  float radius = mix(1.8 + a_seed * 1.4, 1.0, u_gather);',
    '  radius = mix(radius, 0.62, u_shrink) * mix(1.0, 0.92 + 0.08 * sin(u_time * 2.0 + a_seed * 6.28), u_settle);',
    '  float lift = mix(a_pos.y * (1.0 - u_gather), 0.0, u_draw);',
    '  vec3 p = vec3(cos(angle) * radius, lift + a_pos.z * 0.08 * (1.0 - u_settle), sin(angle) * radius);',
    '  float c = cos(u_turn), s = sin(u_turn);',
    '  p = vec3(c * p.x + s * p.z, p.y, -s * p.x + c * p.z);',
    '  float tilt = 0.45;',
    '  p = vec3(p.x, cos(tilt) * p.y - sin(tilt) * p.z, sin(tilt) * p.y + cos(tilt) * p.z);',
    '  float depth = 1.0 / (3.2 - p.z);',
    '  gl_Position = vec4(p.xy * depth * 2.2 * u_scale * u_aspect, 0.0, 1.0);',
    '  gl_PointSize = (2.0 + 3.0 * depth) * u_scale * ' + cfg.dpr.toFixed(1) + ';',
    '  v_alpha = clamp(u_gather * 0.6 + 0.4, 0.0, 1.0) * (0.55 + 0.45 * depth * 2.0);',
    '}'
  ].join('\n');
  var fragmentSource = [
    'precision mediump float;',
    'uniform vec3 u_color;',
    'varying float v_alpha;',
    'void main() {',
    '  float d = length(gl_PointCoord - 0.5);',
    '  if (d > 0.5) discard;',
    '  gl_FragColor = vec4(u_color, v_alpha * smoothstep(0.5, 0.2, d));',
    '}'
  ].join('\n');

  function shader(type, source) {
    var s = gl.createShader(type);
    gl.shaderSource(s, source);
    gl.compileShader(s);
    return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
  }
  var vs = shader(gl.VERTEX_SHADER, vertexSource);
  var fs = shader(gl.FRAGMENT_SHADER, fragmentSource);
  if (!vs || !fs) return;
  var program = gl.createProgram();
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return;
  gl.useProgram(program);

  // seg rings of particles; each particle: start angle, height, jitter, seed.
  var perRing = 24;
  var count = cfg.seg * perRing;
  var data = new Float32Array(count * 4);
  for (var i = 0; i < count; i++) {
    var ring = Math.floor(i / perRing);
    data[i * 4] = (ring / cfg.seg) * Math.PI * 2 + (i % perRing) * 0.013;
    data[i * 4 + 1] = (Math.random() - 0.5) * 2.4;
    data[i * 4 + 2] = Math.random() - 0.5;
    data[i * 4 + 3] = Math.random();
  }
  var buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
  var aPos = gl.getAttribLocation(program, 'a_pos');
  var aSeed = gl.getAttribLocation(program, 'a_seed');
  gl.enableVertexAttribArray(aPos);
  gl.vertexAttribPointer(aPos, 3, gl.FLOAT, false, 16, 0);
  gl.enableVertexAttribArray(aSeed);
  gl.vertexAttribPointer(aSeed, 1, gl.FLOAT, false, 16, 12);
  var u = {};
  ['u_gather', 'u_draw', 'u_shrink', 'u_settle', 'u_turn', 'u_scale', 'u_time', 'u_aspect', 'u_color']
    .forEach(function (name) { u[name] = gl.getUniformLocation(program, name); });
  gl.enable(gl.BLEND);
  gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);

  function resize() {
    var ratio = Math.min(window.devicePixelRatio || 1, cfg.dpr);
    var w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    var h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    gl.viewport(0, 0, w, h);
    return w / h;
  }

  function ease(x) { x = clamp(x, 0, 1); return x * x * (3 - 2 * x); }

  var playTime = 0;
  var last = performance.now();
  var lastDrawn = 0;
  var turn = 0;
  function frame(now) {
    requestAnimationFrame(frame);
    if (cfg.fps > 0 && now - lastDrawn < 1000 / cfg.fps - 1) return;
    lastDrawn = now;
    var dt = Math.min(0.1, (now - last) / 1000);
    last = now;
    playTime += dt * cfg.speed / 100;
    turn += dt * cfg.orbit * Math.PI / 180;

    var t = playTime;
    var gather = ease(t / Math.max(cfg.pt, 0.01));
    var drawStart = cfg.pt - cfg.llead;
    var draw = ease((t - drawStart) / Math.max(cfg.dt, 0.01));
    var shrinkStart = drawStart + cfg.dt - cfg.tlead;
    var shrink = ease((t - shrinkStart) / Math.max(cfg.ct, 0.01));
    var settle = ease((t - shrinkStart - cfg.ct) / Math.max(cfg.st, 0.01));
    if (!cfg.emerge) { gather = draw = 1; }

    var aspect = resize();
    var fit = (1 - cfg.margin / 100) * (cfg.logo / 100);
    gl.clearColor(background[0], background[1], background[2], background[3]);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.uniform1f(u.u_gather, gather);
    gl.uniform1f(u.u_draw, draw);
    gl.uniform1f(u.u_shrink, shrink);
    gl.uniform1f(u.u_settle, settle);
    gl.uniform1f(u.u_turn, turn);
    gl.uniform1f(u.u_scale, Math.max(0.05, fit));
    gl.uniform1f(u.u_time, t);
    gl.uniform2f(u.u_aspect, aspect > 1 ? 1 / aspect : 1, aspect > 1 ? 1 : aspect);
    var glow = 0.55 + 0.45 * clamp(cfg.hint, 0, 1);
    gl.uniform3f(u.u_color, 0.0, 0.72 * glow + 0.2, 0.69 * glow + 0.2);
    gl.drawArrays(gl.POINTS, 0, count);
  }
  requestAnimationFrame(frame);
})();
</script>
</body>
</html>
)page";

// A one-line counterpart of the dock launch page that listens to the same tdDock messages. A
// status restarts the spinner by removing the idle class; stopped and failed both add it. They are
// handled after status, and failed after stopped, so in a message with several of them the later
// text stays. A value of true changes only the look and keeps the current words, while false, null
// or a missing key does nothing. Navigation waits 80 ms to match the opacity transition of the
// line, and a URL that is not http or https leaves the placeholder in place.
constexpr std::string_view kWidgetLaunchPage = R"page(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Widget starting</title>
<style>
  html, body { margin: 0; height: 100%; background: transparent; color: #c9d1d9;
    font: 12px/1 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .line { display: flex; align-items: center; gap: 6px; height: 100%; padding: 0 8px;
    white-space: nowrap; overflow: hidden; transition: opacity 80ms ease-out; }
  .ring { flex: none; width: 9px; height: 9px; border-radius: 50%;
    border: 2px solid rgba(0, 184, 177, 0.25); border-top-color: #00b8b1;
    animation: spin 0.8s linear infinite; }
  .text { overflow: hidden; text-overflow: ellipsis; }
  .idle .ring { animation: none; border-color: rgba(139, 148, 158, 0.45); }
  .idle .text { opacity: 0.55; }
  .gone { opacity: 0; }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="line" id="line"><span class="ring"></span><span class="text" id="text">Starting</span></div>
<script>
(function () {
  var line = document.getElementById('line');
  var text = document.getElementById('text');
  var name = new URLSearchParams(location.search).get('name');
  if (name) text.textContent = 'Starting ' + name;

  // Only web pages may replace this placeholder.
  function webUrl(value) {
    try {
      var url = new URL(value, location.href);
      return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch (e) { return null; }
  }

  window.addEventListener('message', function (event) {
    if (event.source !== window.parent) return;
    var msg = event.data && event.data.tdDock;
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.status === 'string') {
      line.classList.remove('idle');
      text.textContent = msg.status;
    }
    ['stopped', 'failed'].forEach(function (key) {
      if (msg[key] === undefined || msg[key] === false || msg[key] === null) return;
      line.classList.add('idle');
      if (typeof msg[key] === 'string') text.textContent = msg[key];
    });
    if (typeof msg.navigate === 'string') {
      var url = webUrl(msg.navigate);
      if (!url) return;
      line.classList.add('gone');
      setTimeout(function () { location.replace(url); }, 80);
    }
  });
})();
</script>
</body>
</html>
)page";

// 32 by 32, RGBA.
constexpr std::array<unsigned char, 192> kFavicon = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a, 0xf4, 0x00, 0x00, 0x00,
    0x87, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x97, 0xc1, 0x09, 0xc0, 0x20, 0x0c, 0x45, 0x1d, 0xcb, 0x15,
    0x1c, 0x26, 0x33, 0x38, 0x93, 0x37, 0x57, 0xc8, 0x54, 0x36, 0xd8, 0x8b, 0x94, 0xd4, 0x52, 0x50, 0x93, 0xc3,
    0x0f, 0xbc, 0x9b, 0xf8, 0x9f, 0x18, 0xc1, 0x84, 0xa0, 0x55, 0x2d, 0x51, 0x20, 0x21, 0x2f, 0x82, 0xfa, 0x9e,
    0x9f, 0x55, 0x4b, 0x12, 0x58, 0x68, 0x9b, 0xe0, 0x9e, 0xf1, 0x12, 0x4e, 0x1b, 0x83, 0x9f, 0x90, 0x76, 0xf2,
    0x76, 0x98, 0x34, 0x0a, 0xb0, 0x81, 0x00, 0x8f, 0x0d, 0xd7, 0x8c, 0x88, 0xa7, 0xef, 0x5e, 0xe9, 0x85, 0xfb,
    0x99, 0xa8, 0x0b, 0x56, 0xd5, 0x44, 0x20, 0x43, 0xc0, 0xb7, 0xc0, 0x8c, 0x1f, 0x21, 0x10, 0x80, 0x00, 0x04,
    0x20, 0x00, 0x01, 0x08, 0xf8, 0x17, 0x20, 0x43, 0x01, 0x72, 0xf0, 0x29, 0x35, 0xff, 0x96, 0xbb, 0x18, 0x4c,
    0xcc, 0x47, 0x33, 0x17, 0xc3, 0xa9, 0xd1, 0x78, 0x7e, 0x01, 0xf9, 0x94, 0xc4, 0xe8, 0x76, 0xb4, 0x2d, 0x24,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82
};

}  // namespace

// The view points at a literal that lives as long as the program, so callers may keep it without
// copying. The page takes the API port from the control query parameter; anything but one to five
// digits falls back to 47084, so a server on another port has to be named in the URL. Besides the
// timer, the page keeps a long poll on /agents/changes: a new generation number triggers a refresh
// 300 ms later, and a failed request is tried again after 5 s. The button is disabled until its
// request ends, whether it succeeds or fails.
std::string_view welcome_page() { return kWelcomePage; }
// The page is set up through query parameters: name, brief, bg, favicon and slug. From brief it
// shows the first sentence, so "Notes app: write and share." becomes "Notes app.", while the dot
// in "3.5" does not end it because no white space follows. Only messages from the parent window
// count. With a slug and a parent, a page that has heard no tdDock object after 4 s posts
// tdDockOrphan with that slug, then repeats every 3 s until one arrives; the parent must answer
// with such an object to end this. The console drops its oldest rows beyond 400.
std::string_view dock_launch_page() { return kDockLaunchPage; }
// Settings are looked up in the query first, then in window.__velkLoader, then in defaults. The
// light mode changes only defaults, so an explicit fps still wins. Later velkLoader messages can
// change hint, bg, fps, margin, speed, orbit and logo; seg, dpr and aa are fixed at load because
// the buffer, shader text and context are built from them. The message listener is installed
// before the WebGL check, so the background can still change without WebGL. The dock page asks for
// orbit=20, which is 20 degrees a second or a full turn in 18 s, and margin=10, which scales the
// drawing to 0.9.
std::string_view orbital_loader_page() { return kOrbitalLoaderPage; }
// The optional name parameter turns "Starting" into "Starting Notes"; it is written as
// textContent, so markup in it shows as plain characters. The page's background is transparent, so
// the colour behind it is up to whatever embeds it. Messages from a window other than the parent
// are ignored, and unlike the dock launch page this one never asks to be adopted: until its parent
// speaks, it keeps spinning with its first text. It leaves through location.replace, so the
// placeholder gets no history entry for Back to return to.
std::string_view widget_launch_page() { return kWidgetLaunchPage; }

// The size is passed explicitly because the image data contains zero bytes, and a view made from
// the pointer alone would end at the first of them. The cast is needed because the array holds
// unsigned char while string_view holds char; reading bytes through char is allowed by the
// language. The array's declared length is what callers receive: when the icon is replaced, a
// length too small does not compile, but one too large pads the end with zeros that would be sent
// along.
std::string_view favicon_png() { return {reinterpret_cast<const char*>(kFavicon.data()), kFavicon.size()}; }

}  // namespace td::control::routes
