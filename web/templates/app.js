// Progressive enhancements for the management pages. Every page works without this
// script: forms post normally and links are followed without a question.
'use strict';

(function () {
  // Links that act at once on the device (reboot) ask first.
  document.addEventListener('click', function (event) {
    var link = event.target.closest ? event.target.closest('a[data-confirm]') : null;
    if (link && !window.confirm(link.getAttribute('data-confirm'))) {
      event.preventDefault();
    }
  });

  // VLAN ids 1 and 2 are reserved; min/max alone cannot say "0 or 3 to 4094".
  document.querySelectorAll('input[data-vlan]').forEach(function (input) {
    var check = function () {
      var v = input.value.trim();
      input.setCustomValidity(v === '1' || v === '2'
        ? 'VLAN 1 and 2 are reserved. Enter 3 to 4094, or 0.' : '');
    };
    input.addEventListener('input', check);
    check();
  });

  document.querySelectorAll('form[data-upload]').forEach(enhance_upload);

  function enhance_upload(form) {
    if (!window.FormData || !window.XMLHttpRequest) return;
    var box = form.querySelector('.progress');
    var bar = box.querySelector('progress');
    var text = box.querySelector('p');
    var button = form.querySelector('button[type="submit"]');

    var say = function (message, is_error) {
      text.textContent = message;
      text.classList.toggle('error', !!is_error);
    };

    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var xhr = new XMLHttpRequest();
      xhr.open('POST', form.action);
      xhr.upload.addEventListener('progress', function (e) {
        if (!e.lengthComputable) return;
        bar.max = e.total;
        bar.value = e.loaded;
        say('Uploading… ' + Math.floor(100 * e.loaded / e.total) + ' %');
      });
      // The server installs the package before it answers, which can take a while.
      xhr.upload.addEventListener('load', function () {
        bar.value = bar.max;
        say('Upload complete. Waiting for the device…');
      });
      xhr.addEventListener('load', function () {
        show_answer(xhr);
      });
      xhr.addEventListener('error', function () {
        say('The upload failed: the connection to the device was lost.', true);
        button.disabled = false;
      });
      box.hidden = false;
      bar.removeAttribute('value');
      say('Starting upload…');
      button.disabled = true;
      xhr.send(new FormData(form));
    });
  }

  // Show the server's answer as if the form had been posted without script.
  function show_answer(xhr) {
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('text/html') === 0) {
      document.open();
      document.write(xhr.responseText);
      document.close();
      return;
    }
    var pre = document.createElement('pre');
    pre.textContent = xhr.status + ' ' + xhr.statusText + '\n\n' + xhr.responseText;
    document.body.replaceChildren(pre);
  }
})();
