// Placeholder for the web application: shows which page was asked for.
(function () {
  'use strict';
  var app = document.getElementById('app');
  if (!app) {
    return;
  }
  var note = document.createElement('p');
  note.className = 'route';
  note.textContent = 'Page: ' + window.location.pathname;
  app.appendChild(note);
})();
