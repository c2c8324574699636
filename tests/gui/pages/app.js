// Test page of the shell's GUI tests: shows which window and route it is, and keeps the events
// that the shell queued for it before it was ready.
window.__setupEvents = [];
window.__ORVEX__.event.listen('setup-event', (e) => window.__setupEvents.push({ event: e.event, payload: e.payload }));
document.getElementById('where').textContent = `${window.__ORVEX__.window.label} ${location.pathname}`;
window.__pageLoaded = true;
