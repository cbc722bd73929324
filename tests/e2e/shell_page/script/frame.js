// A frame inside the main window tries to reach native code and tells the page what it found.
'use strict';

(function () {
  const name = location.hash.slice(1);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.installer;
  const found = 'bridge ' + typeof window.__INSTALLER_BRIDGE__ + ' channel ' + typeof channel;
  const tell = (text) => parent.postMessage({ frameReport: name + ' ' + text }, '*');
  if (!channel) {
    tell(found);
    return;
  }
  channel.postMessage(JSON.stringify({ kind: 'invoke', command: 'log', args: { message: 'TEST frame called log' } }))
    .then(() => tell(found + ' answered'), () => tell(found + ' rejected'));
})();
