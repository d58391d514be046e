// Progressive enhancements for the management pages. Every page works without this
// script: forms post normally, links are followed, and the device's own answer pages appear.
// With it, each action is sent in the background and its answer is shown in a result panel
// inside the page the action came from.
'use strict';

(function () {
  // What each action does while the user waits, and how its answer is shown.
  //   kind: 'message' (default), 'output' (command output, monospace), 'file' (a plain-text
  //   log answered as a file), 'archive' (a download link), 'reboot', 'address', 'upload'.
  var ACTIONS = {
    '/config/vlan_post': { wait: 'Setting the VLAN and restarting the network daemons…' },
    '/config/avnu_milan_post': { wait: 'Switching the mode and restarting the network daemons…' },
    '/config/sfp_speed_post': { wait: 'Setting the speed of the SFP port…' },
    '/config/dhcp_static_post': { kind: 'address', wait: 'Applying the new address mode…' },
    '/settings/portconf': { wait: 'Applying the port settings and restarting the network daemons…' },
    '/upload': { kind: 'upload', wait: 'The device stores the file…' },
    '/update/avb/avbupdate': {
      kind: 'upload',
      wait: 'The device checks and installs the package; this can take a few minutes…',
    },
    '/update/webserver/webserverupdate': {
      kind: 'upload',
      wait: 'The device installs the package; this can take a few minutes…',
    },
    '/debug/monitor': { kind: 'output', wait: 'Collecting disks, memory, processor load and services…' },
    '/debug/uptime': { kind: 'output', wait: 'Asking the device for its uptime…' },
    '/debug/avb_log.txt': { kind: 'file', wait: 'Restarting the AVB daemons and copying their debug log…' },
    '/debug/reg.txt': { kind: 'file', wait: 'Dumping the switch registers…' },
    '/debug/full': {
      kind: 'archive',
      wait: 'Collecting register dumps, daemon logs and the system report into one archive. ' +
        'This restarts the AVB daemons and can take a minute or more…',
    },
    '/version': { kind: 'output', wait: 'Reading the software and kernel versions…' },
    '/reboot': { kind: 'reboot', wait: 'Asking the device to reboot…' },
    '/settings/environment': { kind: 'output', wait: 'Reading the boot environment…' },
    '/settings/eeprom': { kind: 'output', wait: 'Reading the EEPROM…' },
    '/settings/checkmac': { kind: 'output', wait: 'Checking the MAC address…' },
    '/settings/bootloader_activated': { wait: 'Enabling netconsole for the next boot…' },
    '/settings/bootloader_deactivated': { wait: 'Disabling netconsole…' },
  };

  // Messages with which the device reports a failure on an ordinary page (status 200).
  var FAILURES = [
    'Something went wrong while configuring VLAN.',
    'Something went wrong while configuring the ports.',
    'Something went wrong during configuration.',
    'Update failed!',
    'Invalid File.',
    'IO error.',
    'File transmission failed',
    'File transmission failed!',
    'stream did not contain valid UTF-8',
  ];
  // "Decryption failed!" is followed by a listing of the encrypted file.
  var FAILURE_STARTS = ['Decryption failed!'];
  // A failed configuration rewrite shows the system's error: "No such file or directory (os error 2)".
  var OS_ERROR = /\(os error \d+\)$/;
  var REFUSALS = ['Login required!', 'Wrong User!'];

  // Where the device's Back buttons lead, in the words of the menus.
  var PLACES = {
    '/config': 'Back to Configuration',
    '/debug': 'Back to Debug',
    '/settings': 'Back to Settings',
    '/settings/ports': 'Back to Ports',
    '/update': 'Back to Update',
    '/landing': 'Back to Overview',
    '/logout': 'Log in again',
  };

  // The message page of the device, piece by piece; its bytes never change.
  var HEAD = "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>" +
    "<meta charset='UTF-8'></head><body><p>";
  var TAIL = '</p></body></html>';
  var BACK = /^([\s\S]*)<\/p><input type='button' onclick="location\.href='([^']*)' " value='Back'><\/input><\/body><\/html>$/;

  var REBOOT_POLL_MS = 3000;
  var REBOOT_POLL_TIMEOUT_MS = 5000;
  var REBOOT_LIMIT_MS = 6 * 60 * 1000;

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

  var can_send = !!(window.FormData && window.XMLHttpRequest && window.DOMParser);

  document.addEventListener('click', function (event) {
    var link = event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    var action = can_send && action_of(link.getAttribute('href'));
    var container = action && (link.closest('.menu') || link.parentNode);
    if (container && container.getAttribute('aria-busy') === 'true') {
      event.preventDefault();  // sent already; the panel shows the wait
      return;
    }
    // Links that act at once on the device (reboot) ask first.
    if (link.hasAttribute('data-confirm') && !window.confirm(link.getAttribute('data-confirm'))) {
      event.preventDefault();
      return;
    }
    if (!action || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    run(container, link, action, 'GET', link.getAttribute('href'), null, null);
  });

  document.querySelectorAll('form[method="post"]').forEach(function (form) {
    var action = action_of(form.getAttribute('action'));
    if (!can_send || !action) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var button = form.querySelector('button[type="submit"]');
      run(form, button, action, 'POST', form.getAttribute('action'), new FormData(form), form);
    });
  });

  function action_of(href) {
    if (!href || href.charAt(0) !== '/') return null;
    var entry = ACTIONS[href];
    if (!entry) return null;
    return { path: href, kind: entry.kind || 'message', wait: entry.wait };
  }

  // One action from start to answer. `container` holds the control and gets the panel after it.
  function run(container, control, action, method, url, body, form) {
    if (container.getAttribute('aria-busy') === 'true') return;
    action.method = method;
    var panel = panel_for(container);
    var progress = action.kind === 'upload' ? upload_progress(form) : null;
    var done = busy(container, control);

    panel.wait(progress ? 'Starting upload…' : action.wait);
    if (action.kind === 'address' && form) {
      var address = static_address(form);
      if (address) panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
    }
    send(method, url, body, progress && {
      sending: function (loaded, total) {
        progress.show(loaded, total);
        panel.wait('Uploading… ' + Math.floor(100 * loaded / total) + ' %');
      },
      sent: function () {
        action.uploaded = true;
        progress.complete();
        panel.wait(action.wait);
      },
    }).then(function (answer) {
      if (progress) progress.hide();
      var shown = show_answer(panel, action, answer, form);
      if (shown && shown.restarting) {
        follow_reboot(panel, shown.back || '/logout');
        return;  // The page stays locked: the device is going away.
      }
      done();
    });
  }

  // Sends the request; resolves with { status, type, text } or { lost: true }. Never rejects.
  function send(method, url, body, upload) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open(method, url);
      if (upload) {
        xhr.upload.addEventListener('progress', function (e) {
          if (e.lengthComputable) upload.sending(e.loaded, e.total);
        });
        // The device installs the package before it answers, which can take a while.
        xhr.upload.addEventListener('load', upload.sent);
      }
      xhr.addEventListener('load', function () {
        resolve({ status: xhr.status, type: xhr.getResponseHeader('Content-Type') || '', text: xhr.responseText });
      });
      xhr.addEventListener('error', function () { resolve({ lost: true }); });
      xhr.addEventListener('abort', function () { resolve({ lost: true }); });
      xhr.send(body);
    });
  }

  // Shows the answer; returns { restarting, back } when a reboot is under way.
  function show_answer(panel, action, answer, form) {
    if (answer.lost) {
      // The device may go down, or change its address, before its answer arrives.
      if (action.kind === 'reboot') return { restarting: true, back: null };
      if (action.kind === 'address') {
        var address = form && static_address(form);
        panel.show('warn', 'The connection was lost', text_message(address
          ? 'The switch may already use its new address. Open it there to go on.'
          : 'The switch may have a new address from DHCP. Look it up on your DHCP server.'));
        if (address) panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
        return;
      }
      panel.show('error', 'No answer', text_message(action.kind === 'upload' && !action.uploaded
        ? 'The connection to the device was lost during the upload. The device refuses files larger than 128 MiB.'
        : 'The connection to the device was lost.'));
      return;
    }

    var type = answer.type.toLowerCase();
    if (answer.status < 200 || answer.status > 299) {
      var reason = type.indexOf('text/plain') === 0 && answer.text
        ? answer.text
        : answer.status !== 404 ? 'The device could not answer the request.'
          : action.kind === 'file' ? 'The device has no such log to show.' : 'The device does not offer this action.';
      panel.show('error', 'Failed (' + answer.status + ')', text_message(reason));
      return;
    }

    if (type.indexOf('text/plain') === 0 && action.kind === 'file') {
      panel.show('ok', 'Done', output_block(answer.text));
      panel.add_save(answer.text, action.path.split('/').pop());
      return;
    }

    var page = type.indexOf('text/html') === 0 ? message_page(answer.text) : null;
    if (!page) {
      if (type.indexOf('text/html') === 0 && is_redirect_page(answer.text)) {
        refused(panel, 'Login required!');
        return;
      }
      panel.show('error', 'Unexpected answer', text_message('The device answered with something this page cannot show.'));
      if (action.method === 'GET') panel.add_link(action.path, 'Open the answer', 'fa-external-link');
      return;
    }

    var message = read_message(page.message);
    var text = message.text.trim();
    if (REFUSALS.indexOf(text) >= 0) {
      refused(panel, text);
      return;
    }
    var failed = FAILURES.indexOf(text) >= 0 || OS_ERROR.test(text) ||
      FAILURE_STARTS.some(function (start) { return text.indexOf(start) === 0; });

    var content = action.kind === 'output' && !failed ? output_block(message.text)
      : !text && message.links.length ? text_message('Ready to download.') : rich_message(message);
    panel.show(failed ? 'error' : 'ok', failed ? 'Failed' : 'Done', content);
    message.links.forEach(function (link) {
      panel.add_link(link.href, link.text || 'Download', 'fa-download', { download: true });
    });
    if (!failed && action.kind === 'address') {
      var address = form && static_address(form);
      if (address) {
        panel.add_note('The switch now answers at its new address:');
        panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
      } else {
        panel.add_note('The switch now gets its address by DHCP. If this page stops answering, ' +
          'look up the new address on your DHCP server.');
      }
    }
    if (page.back) panel.add_link(page.back, PLACES[page.back] || 'Back', 'fa-chevron-left');
    if (!failed && action.kind === 'reboot') return { restarting: true, back: page.back };
  }

  function refused(panel, text) {
    var why = text === 'Wrong User!'
      ? 'This action is only for the developer account.'
      : 'Your session has ended, perhaps because someone else logged in to the switch.';
    panel.show('refused', text, text_message(why));
    panel.add_link('/', 'Go to login', 'fa-sign-in', { primary: true });
  }

  // The message and Back target of the device's message page, or null for any other page.
  function message_page(text) {
    if (text.indexOf(HEAD) !== 0) return null;
    var rest = text.slice(HEAD.length);
    if (rest.slice(-TAIL.length) === TAIL) return { message: rest.slice(0, -TAIL.length), back: null };
    var m = BACK.exec(rest);
    if (!m) return null;
    return { message: m[1], back: is_local(m[2]) ? m[2] : null };
  }

  function is_redirect_page(text) {
    var doc = new DOMParser().parseFromString(text, 'text/html');
    return !!doc.querySelector('meta[name="answer"][content="login-required"]');
  }

  function is_local(href) {
    return /^\/(?!\/)/.test(href || '');
  }

  // The message is HTML made by the device: text, <br> line breaks and at most a download
  // link. It is read into text and links, never put into the page as markup.
  function read_message(html) {
    var doc = new DOMParser().parseFromString('<!DOCTYPE html><body>' + html, 'text/html');
    var out = { text: '', links: [] };
    var after_br = false;
    (function walk(node) {
      node.childNodes.forEach(function (child) {
        if (child.nodeType === Node.TEXT_NODE) {
          var t = child.data;
          // A raw line feed right after a <br> is the same line break.
          if (after_br && t.charAt(0) === '\n') t = t.slice(1);
          out.text += t;
          after_br = false;
        } else if (child.nodeName === 'BR') {
          out.text += '\n';
          after_br = true;
        } else if (child.nodeName === 'A' && is_local(child.getAttribute('href'))) {
          out.links.push({ href: child.getAttribute('href'), text: child.textContent.trim() });
          after_br = false;
        } else if (child.nodeType === Node.ELEMENT_NODE) {
          walk(child);
        }
      });
    })(doc.body);
    return out;
  }

  function text_message(text) {
    var p = document.createElement('p');
    p.className = 'result-message';
    p.textContent = text;
    return p;
  }

  // A short message; its line breaks stay line breaks.
  function rich_message(message) {
    var p = document.createElement('p');
    p.className = 'result-message';
    message.text.trim().split('\n').forEach(function (line, i) {
      if (i) p.appendChild(document.createElement('br'));
      p.appendChild(document.createTextNode(line.trim()));
    });
    return p;
  }

  function output_block(text) {
    var pre = document.createElement('pre');
    pre.className = 'result-output';
    pre.tabIndex = 0;
    pre.textContent = text.replace(/\s+$/, '');
    return pre;
  }

  // The result panel after the container, made on first use and reused for later answers.
  function panel_for(container) {
    var el = container.nextElementSibling;
    if (!el || !el.classList.contains('result')) {
      el = document.createElement('section');
      el.className = 'result';
      el.setAttribute('role', 'status');
      el.setAttribute('aria-live', 'polite');
      el.tabIndex = -1;
      container.insertAdjacentElement('afterend', el);
    }
    return panel(el);
  }

  var ICONS = { busy: 'fa-spinner fa-pulse', ok: 'fa-check-circle', error: 'fa-times-circle',
    refused: 'fa-lock', warn: 'fa-exclamation-triangle', restarting: 'fa-refresh fa-spin' };

  function panel(el) {
    var clock = null;
    var stop_clock = function () {
      if (clock) window.clearInterval(clock);
      clock = null;
    };
    var fill = function (state, title, content) {
      el.hidden = false;
      el.setAttribute('data-state', state);
      var head = document.createElement('div');
      head.className = 'result-head';
      var icon = document.createElement('i');
      icon.className = 'fa fa-fw ' + ICONS[state];
      icon.setAttribute('aria-hidden', 'true');
      var strong = document.createElement('strong');
      strong.className = 'result-title';
      strong.textContent = title;
      head.append(icon, strong);
      var actions = document.createElement('div');
      actions.className = 'actions';
      el.replaceChildren(head, content, actions);
      return head;
    };
    var api = {
      el: el,
      // Busy: what the device is doing, with the time waited so far.
      wait: function (text) {
        if (el.getAttribute('data-state') === 'busy' && clock) {
          el.querySelector('.result-message').textContent = text;
          return;
        }
        api.show_waiting('busy', 'Working…', text_message(text));
        el.scrollIntoView({ block: 'nearest' });
      },
      show: function (state, title, content) {
        stop_clock();
        fill(state, title, content);
        el.scrollIntoView({ block: 'nearest' });
        el.focus({ preventScroll: true });
      },
      // Keeps the panel's clock running for a state that goes on waiting.
      show_waiting: function (state, title, content) {
        stop_clock();
        var head = fill(state, title, content);
        var elapsed = document.createElement('span');
        elapsed.className = 'elapsed';
        head.appendChild(elapsed);
        var started = Date.now();
        clock = window.setInterval(function () {
          elapsed.textContent = Math.round((Date.now() - started) / 1000) + ' s';
        }, 1000);
      },
      add_note: function (text) {
        var p = text_message(text);
        p.classList.add('note-line');
        el.insertBefore(p, el.querySelector('.actions'));
      },
      // A link of the panel; the way forward (a download, the new address, the login) stands out.
      add_link: function (href, text, icon, how) {
        how = how || {};
        var a = document.createElement('a');
        a.className = 'btn' + (how.primary || how.download ? '' : ' secondary');
        a.href = href;
        if (how.download) a.setAttribute('download', '');
        var i = document.createElement('i');
        i.className = 'fa ' + icon;
        i.setAttribute('aria-hidden', 'true');
        a.append(i, document.createTextNode(text));
        el.querySelector('.actions').appendChild(a);
        return a;
      },
      add_save: function (text, name) {
        var url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
        var a = api.add_link(url, 'Save as file', 'fa-download', { download: true });
        a.setAttribute('download', name);
      },
    };
    return api;
  }

  // Locks the container while its action runs; returns the function that unlocks it.
  function busy(container, control) {
    container.setAttribute('aria-busy', 'true');
    var icon = control && control.querySelector('.fa');
    var before = icon && icon.className;
    if (icon) icon.className = 'fa fa-fw fa-spinner fa-pulse';
    if (control) control.classList.add('busy');
    var buttons = [].slice.call(container.querySelectorAll('button'));
    buttons.forEach(function (b) { b.disabled = true; });
    var links = [].slice.call(container.querySelectorAll('a[href]'));
    links.forEach(function (a) { a.setAttribute('aria-disabled', 'true'); });
    return function () {
      container.removeAttribute('aria-busy');
      if (icon) icon.className = before;
      if (control) control.classList.remove('busy');
      buttons.forEach(function (b) { b.disabled = false; });
      links.forEach(function (a) { a.removeAttribute('aria-disabled'); });
    };
  }

  // The upload forms' progress bar.
  function upload_progress(form) {
    var box = form && form.querySelector('.progress');
    if (!box) return null;
    var bar = box.querySelector('progress');
    var text = box.querySelector('p');
    box.hidden = false;
    bar.removeAttribute('value');
    text.textContent = '';
    return {
      show: function (loaded, total) {
        bar.max = total;
        bar.value = loaded;
        text.textContent = Math.floor(100 * loaded / total) + ' %';
      },
      complete: function () {
        bar.value = bar.max;
        text.textContent = 'Upload complete. Waiting for the device…';
      },
      hide: function () { box.hidden = true; },
    };
  }

  // The static address the form sends, and where the switch answers once it uses it.
  function static_address(form) {
    var mode = form.querySelector('[name="mode"]');
    var field = form.querySelector('[name="ipaddr"]');
    if (!mode || mode.value !== 'static' || !field) return null;
    var parts = field.value.trim().split('.');
    if (parts.length !== 4 || !parts.every(function (p) { return /^\+?\d+$/.test(p) && +p <= 255; })) return null;
    var text = parts.map(function (p) { return String(+p); }).join('.');
    return { text: text, url: location.protocol + '//' + text + '/' };
  }

  // After a reboot: wait until the device has gone away and answers again, then lead to the
  // login. A device that answers with the login page has lost the session: it has restarted.
  function follow_reboot(panel, login) {
    var started = Date.now();
    var went_down = false;
    var content = document.createElement('div');
    var say = text_message('This page waits until the switch answers again; this can take up to 5 minutes.');
    content.appendChild(say);
    panel.show_waiting('restarting', 'The device is restarting', content);

    var finish = function (state, title, text) {
      panel.show(state, title, text_message(text));
      panel.add_link(login, 'Go to login', 'fa-sign-in', { primary: true });
    };
    var poll = function () {
      probe().then(function (state) {
        if (state === 'down') went_down = true;
        if (state === 'login' || (state === 'up' && went_down)) {
          finish('ok', 'The device is back', 'The device has restarted. Log in again to go on.');
        } else if (Date.now() - started >= REBOOT_LIMIT_MS) {
          finish(went_down ? 'error' : 'warn', went_down ? 'No answer yet' : 'Still running',
            went_down
              ? 'The device has not answered again within 6 minutes. Check its power and cabling, then try the login page.'
              : 'The device kept answering and may not have restarted.');
        } else {
          window.setTimeout(poll, REBOOT_POLL_MS);
        }
      });
    };
    window.setTimeout(poll, REBOOT_POLL_MS);
  }

  // One look at the public start page: 'down', 'login' (answers with the login form) or 'up'.
  function probe() {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', '/?restart=' + Date.now());
      xhr.setRequestHeader('Cache-Control', 'no-cache');
      xhr.timeout = REBOOT_POLL_TIMEOUT_MS;
      xhr.addEventListener('load', function () {
        if (xhr.status !== 200) return resolve('down');
        var doc = new DOMParser().parseFromString(xhr.responseText, 'text/html');
        resolve(doc.querySelector('form[action="/login"]') ? 'login' : 'up');
      });
      ['error', 'abort', 'timeout'].forEach(function (e) {
        xhr.addEventListener(e, function () { resolve('down'); });
      });
      xhr.send();
    });
  }
})();
