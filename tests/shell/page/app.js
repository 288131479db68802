// Test page: records every answer and event of the bridge for the C++ side to read.
window.results = {};
window.events = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
try { eval('1'); window.evalRan = true; } catch (e) { window.evalRan = false; }
try {
  localStorage.setItem('k', 'v');
  window.storageWorks = localStorage.getItem('k') === 'v';
} catch (e) { window.storageWorks = false; }

new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.bridge;
  bridge.resolved.connect((id, ok, payload) => {
    window.results[id] = { ok, value: ok ? JSON.parse(payload) : payload };
  });
  bridge.eventEmitted.connect((name, payload) => {
    window.events.push({ name, payload: JSON.parse(payload) });
  });
  window.bridge = bridge;
  window.ready = true;
});
