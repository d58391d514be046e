// Progressive enhancements for the management pages. Every page works without this
// script: forms post normally, links are followed, and the device's own answer pages appear.
// With it, each action is sent in the background and its answer is shown in a result panel
// inside the page the action came from, and the pages show the switch's current state.
'use strict';

(function () {
  // What each action is called, what it does while the user waits, and how its answer is shown.
  //   kind: 'message' (default), 'output' (command output, monospace), 'monitor' (output drawn
  //   from the state as bars), 'file' (a plain-text log answered as a file), 'archive'
  //   (a download link), 'reboot', 'address', 'upload', 'json' (a form sent as a JSON object of
  //   its named fields, answered with JSON). guard: the change may wait for the user's
  //   confirmation and is put back by the switch unless it is kept in time.
  var ACTIONS = {
    '/config/vlan_post': { name: 'VLAN', guard: true, wait: 'Setting the VLAN and restarting the network daemons…' },
    '/config/avnu_milan_post': { name: 'Milan mode', guard: true, wait: 'Switching the mode and restarting the network daemons…' },
    '/config/sfp_speed_post': { name: 'SFP speed', guard: true, wait: 'Setting the speed of the SFP port…' },
    '/config/dhcp_static_post': { name: 'Address mode', kind: 'address', guard: true, wait: 'Applying the new address mode…' },
    '/settings/portconf': { name: 'Ports', guard: true, wait: 'Applying the port settings and restarting the network daemons…' },
    '/config/revert': { name: 'Revert', wait: 'Putting the lines back and restarting what reads them…' },
    '/api/password': { name: 'Password', kind: 'json', wait: 'Checking the current password and writing the new one…' },
    '/upload': { name: 'Store file', kind: 'upload', wait: 'The device stores the file…' },
    '/update/avb/avbupdate': {
      name: 'AVB update',
      kind: 'upload',
      wait: 'The device checks and installs the package; this can take a few minutes…',
    },
    '/update/webserver/webserverupdate': {
      name: 'Web-server update',
      kind: 'upload',
      wait: 'The device installs the package; this can take a few minutes…',
    },
    '/debug/monitor': { name: 'System monitor', kind: 'monitor', wait: 'Collecting disks, memory, processor load and services…' },
    '/debug/uptime': { name: 'Uptime', kind: 'output', wait: 'Asking the device for its uptime…' },
    '/debug/avb_log.txt': { name: 'AVB daemon log', kind: 'file', wait: 'Restarting the AVB daemons and copying their debug log…' },
    '/debug/reg.txt': { name: 'Switch registers', kind: 'file', wait: 'Dumping the switch registers…' },
    '/debug/full': {
      name: 'Debug archive',
      kind: 'archive',
      wait: 'Collecting register dumps, daemon logs and the system report into one archive. ' +
        'This restarts the AVB daemons and can take a minute or more…',
    },
    '/version': { name: 'Version', kind: 'output', wait: 'Reading the software and kernel versions…' },
    '/reboot': { name: 'Reboot', kind: 'reboot', wait: 'Asking the device to reboot…' },
    '/settings/environment': { name: 'Environment', kind: 'output', wait: 'Reading the boot environment…' },
    '/settings/eeprom': { name: 'EEPROM', kind: 'output', wait: 'Reading the EEPROM…' },
    '/settings/checkmac': { name: 'MAC check', kind: 'output', wait: 'Checking the MAC address…' },
    '/settings/bootloader_activated': { name: 'Netconsole', wait: 'Enabling netconsole for the next boot…' },
    '/settings/bootloader_deactivated': { name: 'Netconsole', wait: 'Disabling netconsole…' },
  };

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

  // Why a login whose password was right is refused, and whether a new password lets it in.
  var REFUSALS = {
    'expired': { text: 'Your password has expired. Choose a new one to log in.', choose: true },
    'must-change': { text: 'You must change your password before you can log in. Choose a new one.', choose: true },
    'inactive': { text: 'Your password expired long ago and the account is now inactive. Ask an administrator to unlock it.' },
    'account-expired': { text: 'This account has expired. Ask an administrator.' },
  };

  // The message page of the device, piece by piece; its bytes never change.
  var HEAD = "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>" +
    "<meta charset='UTF-8'></head><body><p>";
  var TAIL = '</p></body></html>';
  var BACK = /^([\s\S]*)<\/p><input type='button' onclick="location\.href='([^']*)' " value='Back'><\/input><\/body><\/html>$/;

  var REBOOT_POLL_MS = 3000;
  var REBOOT_POLL_TIMEOUT_MS = 5000;
  var REBOOT_LIMIT_MS = 6 * 60 * 1000;

  // How long a change made here waits for the user's confirmation; how often a change shown
  // as waiting is looked at again (another page may keep or undo it); how often the page
  // looks for the switch after an address change.
  var APPLY_SECONDS = 90;
  var APPLY_SYNC_MS = 15000;
  var APPLY_POLL_MS = 2500;
  // The login's warning comes this long before it ends unused.
  var IDLE_WARN_S = 60;

  var can_send = !!(window.FormData && window.XMLHttpRequest && window.DOMParser);

  // The VLAN fields. The ids a port may be given come with the switch's state (vlan_range);
  // until then the fields' own min and max stand. A field whose min is 0 also takes 0 (no
  // VLAN), and min/max alone cannot say "0, or from the range": the ids below it are reserved.
  var vlan_fields = [].slice.call(document.querySelectorAll('input[name="vlanadd"]')).map(function (input) {
    var field = { input: input, zero: input.getAttribute('min') === '0', range: null };
    input.addEventListener('input', function () { check_vlan(field); });
    return field;
  });

  function set_vlan_range(range) {
    var ok = range && Number.isInteger(range.min) && Number.isInteger(range.max) && range.min >= 1 && range.min <= range.max;
    if (!ok) return;
    vlan_fields.forEach(function (field) {
      field.range = { min: range.min, max: range.max };
      field.input.max = String(range.max);
      if (!field.zero) field.input.min = String(range.min);
      check_vlan(field);
    });
  }

  function check_vlan(field) {
    var r = field.range;
    var v = field.input.value.trim();
    var n = /^-?\d+$/.test(v) ? +v : NaN;
    var why = '';
    if (r && v !== '' && !(field.zero && n === 0) && !(n >= r.min && n <= r.max)) {
      var reserved = r.min === 2 ? '1 is' : r.min === 3 ? '1 and 2 are' : '1 to ' + (r.min - 1) + ' are';
      why = (n >= 1 && n < r.min ? 'VLAN ' + reserved + ' reserved. ' : n > r.max ? 'The highest VLAN id is ' + r.max + '. ' : '') +
        'Enter ' + r.min + ' to ' + r.max + (field.zero ? ', or 0.' : '.');
    }
    field.input.setCustomValidity(why);
  }

  // A field the user has changed keeps its value when the state arrives later.
  ['input', 'change'].forEach(function (type) {
    document.addEventListener(type, function (event) {
      if (event.target.name) event.target.setAttribute('data-touched', '');
    }, true);
  });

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

  // Forms drawn later (the history's Revert buttons) are sent the same way. A form with a
  // handler of its own (the login's new password) has been taken care of already.
  document.addEventListener('submit', function (event) {
    var form = event.target;
    var action = !event.defaultPrevented && can_send && form.method === 'post' && action_of(form.getAttribute('action'));
    if (!action) return;
    event.preventDefault();
    var button = form.querySelector('button[type="submit"]');
    var body = action.kind === 'json' ? json_body(form) : new FormData(form);
    run(form, button, action, 'POST', form.getAttribute('action'), body, form);
  });

  // A field that repeats another (a new password typed twice) must match it.
  [].slice.call(document.querySelectorAll('input[data-repeat]')).forEach(function (repeat) {
    var original = repeat.form && repeat.form.elements.namedItem(repeat.getAttribute('data-repeat'));
    if (!original) return;
    var check = function () {
      repeat.setCustomValidity(repeat.value && repeat.value !== original.value ? 'The two passwords differ.' : '');
    };
    repeat.addEventListener('input', check);
    original.addEventListener('input', check);
  });

  // Forms whose script is needed to send them are usable only with it.
  [].slice.call(document.querySelectorAll('form[data-json]')).forEach(function (form) {
    form.querySelectorAll('button[type="submit"]').forEach(function (b) { b.disabled = !can_send; });
  });

  var login_form = document.querySelector('form[action="/login"]');
  var choose_form = document.getElementById('choose-password');
  if (can_send && login_form) {
    login_form.addEventListener('submit', log_in);
    if (choose_form) choose_form.addEventListener('submit', choose_password);
    // A login sent by the form itself (before this script ran) comes back as this page,
    // with a short-lived cookie naming why it was refused.
    var earlier = /(?:^|;\s*)login_refused=([a-z-]+)/.exec(document.cookie);
    if (earlier) {
      forget_refusal();
      show_refusal(earlier[1]);
    }
  }

  // The account whose password the Password page changes, for password managers.
  var account_field = document.querySelector('input[data-account]');
  if (can_send && account_field) {
    get_json('/api/session').then(function (r) {
      if (r.status === 200 && r.data && typeof r.data.user === 'string') account_field.value = r.data.user;
    });
  }

  if (can_send && document.querySelector('meta[name="answer"][content="login-required"]')) explain_redirect_page();

  var views = [].slice.call(document.querySelectorAll('[data-view]'));
  var current_state = null;
  // The overview reads the state again now and then, and the sampled hour every few seconds,
  // but only while the page is seen: a tab left in the background costs the switch nothing.
  var STATE_REFRESH_MS = 30000;
  var SERIES_REFRESH_MS = 5000;
  if (can_send && views.length) {
    if (document.querySelector('[data-view="overview"]')) {
      while_visible(function () { return refresh_state(false); }, STATE_REFRESH_MS);
    } else {
      refresh_state(false);
    }
    // The shown setting and the preselected fields follow the chosen port.
    document.querySelectorAll('select[name="ports"]').forEach(function (select) {
      select.addEventListener('change', function () {
        if (current_state) render_views(current_state, true, ['port-vlan', 'ports']);
      });
    });
  }

  var history_list = document.querySelector('[data-history]');
  if (can_send && history_list) load_history();

  var sfp = document.querySelector('[data-sfp]');
  if (can_send && sfp) {
    sfp.hidden = false;
    sfp.querySelector('[data-sfp-read]').addEventListener('click', read_sfp);
  }

  // The changes of these forms may wait for the user's confirmation: a box beside the button,
  // ticked, asks the switch to put the change back unless it is kept in time.
  if (can_send) {
    [].slice.call(document.forms).forEach(function (form) {
      var entry = form.method === 'post' && ACTIONS[form.getAttribute('action')];
      if (entry && entry.guard) add_guard(form);
    });
  }

  // The pages behind the login show a change that waits, wherever it was made, and warn
  // before the login ends unused.
  var main = document.querySelector('main');
  if (can_send && main && document.querySelector('header a[href="/logout"]')) {
    look_for_pending();
    watch_idle();
  }

  function action_of(href) {
    if (!href || href.charAt(0) !== '/') return null;
    var entry = ACTIONS[href];
    if (!entry) return null;
    return { path: href, name: entry.name, kind: entry.kind || 'message', wait: entry.wait, guard: !!entry.guard };
  }

  // The named fields of a form as one JSON object of strings.
  function json_body(form) {
    var out = {};
    [].slice.call(form.elements).forEach(function (e) {
      if (e.name && !e.disabled) out[e.name] = e.value;
    });
    return JSON.stringify(out);
  }

  // One action from start to answer. `container` holds the control and gets the panel after it.
  function run(container, control, action, method, url, body, form) {
    if (container.getAttribute('aria-busy') === 'true') return;
    action.method = method;
    var panel = panel_for(container);
    var progress = action.kind === 'upload' ? upload_progress(form) : null;
    var done = busy(container, control);
    var working = action.name + ': working…';
    var box = action.guard && form ? form.querySelector('[data-apply-guard]') : null;
    var guarded = !!(box && box.checked);
    var deadline = Date.now() + APPLY_SECONDS * 1000;
    var apply_id = null;

    panel.wait(working, progress ? 'Starting upload…' : action.wait);
    if (action.kind === 'address' && form) {
      var address = static_address(form);
      if (address) panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
    }
    var headers = action.kind === 'json' ? { 'Content-Type': 'application/json' } : {};
    if (guarded) headers['X-Apply-Timeout'] = String(APPLY_SECONDS);
    send(method, url, body, progress && {
      sending: function (loaded, total) {
        progress.show(loaded, total);
        panel.wait(working, 'Uploading… ' + Math.floor(100 * loaded / total) + ' %');
      },
      sent: function () {
        action.uploaded = true;
        progress.complete();
        panel.wait(working, action.wait);
      },
    }, headers).then(function (answer) {
      if (progress) progress.hide();
      apply_id = /^\d+$/.test(answer.apply_id || '') ? answer.apply_id : null;
      return show_answer(panel, action, answer, form);
    }).then(function (shown) {
      if (shown.restarting) {
        if (shown.ticket) follow_update(panel, shown.back || '/logout', shown.ticket);
        else follow_reboot(panel, shown.back || '/logout', shown.restarting);
        return;  // The page stays locked: the device is going away.
      }
      done();
      // A revert, whatever its answer, may have added to the list.
      if (history_list) load_history();
      if (shown.waits) look_for_pending();
      // An address change is kept by this page once the switch answers it here.
      if (action.kind === 'address' && guarded && (apply_id || shown.outcome === 'lost')) {
        follow_address(panel, deadline, !!apply_id);
      } else if (apply_id) {
        panel.add_note('The switch puts this change back unless you keep it in time: see the top of the page.');
        look_for_pending();
      }
      if (shown.outcome !== 'lost') watch_idle();
      if (shown.outcome !== 'success') return;
      // What was typed into a JSON form (passwords) is not left on the page.
      if (action.kind === 'json' && form) form.reset();
      // The user sees the effect: the shown setting is read again.
      if (views.length) refresh_state(true);
      // The device has read the register back: the speed asked for is the speed it has.
      if (sfp && action.path === '/config/sfp_speed_post') show_sfp_speed(form.querySelector('[name="mode"]:checked').value);
    });
  }

  // Sends the request with the request headers given (an object, or null); resolves with
  // { status, type, text, outcome, retry_after, apply_id, signature, reason, ticket, refused } or
  // { lost: true }.
  // Never rejects. With timeout_ms, no answer within it counts as lost.
  function send(method, url, body, upload, headers, timeout_ms) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open(method, url);
      Object.keys(headers || {}).forEach(function (name) { xhr.setRequestHeader(name, headers[name]); });
      if (timeout_ms) xhr.timeout = timeout_ms;
      if (upload) {
        xhr.upload.addEventListener('progress', function (e) {
          if (e.lengthComputable) upload.sending(e.loaded, e.total);
        });
        // The device installs the package before it answers, which can take a while.
        xhr.upload.addEventListener('load', upload.sent);
      }
      xhr.addEventListener('load', function () {
        resolve({
          status: xhr.status,
          type: (xhr.getResponseHeader('Content-Type') || '').toLowerCase(),
          text: xhr.responseText,
          outcome: (xhr.getResponseHeader('X-Outcome') || '').trim().toLowerCase(),
          retry_after: xhr.getResponseHeader('Retry-After'),
          apply_id: (xhr.getResponseHeader('X-Apply-Id') || '').trim(),
          signature: (xhr.getResponseHeader('X-Package-Signature') || '').trim().toLowerCase(),
          reason: (xhr.getResponseHeader('X-Failure-Reason') || '').trim(),
          ticket: (xhr.getResponseHeader('X-Update-Ticket') || '').trim(),
          refused: (xhr.getResponseHeader('X-Login-Refused') || '').trim(),
        });
      });
      ['error', 'abort', 'timeout'].forEach(function (e) {
        xhr.addEventListener(e, function () { resolve({ lost: true }); });
      });
      xhr.send(body);
    });
  }

  // A JSON route of the device: resolves with { status, data }; status 0 when there was no answer.
  function get_json(url, timeout_ms) {
    return send('GET', url, null, null, null, timeout_ms).then(json_of);
  }

  // A JSON route that acts (and so counts as use of the login).
  function post_json(url) {
    return send('POST', url, null, null, null).then(json_of);
  }

  function json_of(answer) {
    if (answer.lost) return { status: 0, data: null };
    var data = null;
    if (answer.type.indexOf('application/json') === 0) {
      try { data = JSON.parse(answer.text); } catch (e) { data = null; }
    }
    return { status: answer.status, data: data };
  }

  // Shows the answer; resolves with { outcome, restarting, back, ticket }. The outcome is the device's
  // own word (X-Outcome) or the status: 'success', 'failure', 'refused', 'neutral' (a 2xx answer
  // that does not say) or 'lost'.
  function show_answer(panel, action, answer, form) {
    var title = function (word) { return action.name + ': ' + word; };
    var shown = function (outcome, extra) {
      return Promise.resolve(Object.assign({ outcome: outcome, restarting: null, back: null, waits: false, ticket: null },
        extra));
    };

    if (answer.lost) {
      // The device may go down, or change its address, before its answer arrives.
      if (action.kind === 'reboot') return shown('lost', { restarting: 'device' });
      if (action.kind === 'address') {
        var address = form && static_address(form);
        panel.show('warn', title('connection lost'), text_message(address
          ? 'The switch may already use its new address. Open it there to go on.'
          : 'The switch may have a new address from DHCP. Look it up on your DHCP server.'));
        if (address) panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
        return shown('lost');
      }
      panel.show('error', title('no answer'), text_message(action.kind === 'upload' && !action.uploaded
        ? 'The connection to the device was lost during the upload. The device refuses files larger than 128 MiB.'
        : 'The connection to the device was lost.'));
      return shown('lost');
    }

    if (action.kind === 'json') return json_result(panel, action, answer).then(function (outcome) { return shown(outcome); });

    // Another change waits for its confirmation: the device's page says which and how long.
    if (answer.status === 409) {
      var waits = answer.type.indexOf('text/html') === 0 ? message_page(answer.text) : null;
      panel.show('refused', title('another change waits'), waits ? rich_message(read_message(waits.message))
        : text_message('Another change waits for its confirmation. Keep or undo it first.'));
      return shown('refused', { waits: true });
    }

    if (answer.outcome === 'refused') return explain_refusal(panel, title('refused')).then(function () { return shown('refused'); });

    if (answer.status < 200 || answer.status > 299) {
      var reason = answer.type.indexOf('text/plain') === 0 && answer.text
        ? answer.text
        : answer.status !== 404 ? 'The device could not answer the request.'
          : action.kind === 'file' ? 'The device has no such log to show.' : 'The device does not offer this action.';
      panel.show('error', title('failed (' + answer.status + ')'), text_message(reason));
      return shown('failure');
    }

    var outcome = answer.outcome === 'success' || answer.outcome === 'failure' ? answer.outcome : 'neutral';
    var failed = outcome === 'failure';
    var state = { success: 'ok', failure: 'error', neutral: 'info' }[outcome];
    var word = { success: 'done', failure: 'failed', neutral: 'answer' }[outcome];

    if (answer.type.indexOf('text/plain') === 0) {
      panel.show(state, title(word), failed ? text_message(answer.text) : output_block(answer.text));
      if (action.kind === 'file' && !failed) panel.add_save(answer.text, action.path.split('/').pop());
      return shown(outcome);
    }

    var page = answer.type.indexOf('text/html') === 0 ? message_page(answer.text) : null;
    if (!page) {
      panel.show(failed ? 'error' : 'info', title(failed ? 'failed' : 'answer'),
        text_message('The device answered with something this page cannot show.'));
      if (action.method === 'GET') panel.add_link(action.path, 'Open the answer', 'fa-external-link');
      return shown(outcome);
    }

    var message = read_message(page.message);
    var finish = function (content) {
      panel.show(state, title(word), content);
      upload_notes(panel, answer);
      message.links.forEach(function (link) {
        panel.add_link(link.href, link.text || 'Download', 'fa-download', { download: true });
      });
      if (action.kind === 'address' && !failed) address_notes(panel, form, outcome);
      // A Back button to the page already shown leads nowhere.
      if (page.back && page.back !== location.pathname) {
        panel.add_link(page.back, PLACES[page.back] || 'Back', 'fa-chevron-left');
      }
      var restarting = null;
      if (action.kind === 'reboot' && !failed) restarting = 'device';
      // The web-server update ends with the server restarting; its answer leads to the login.
      if (action.kind === 'upload' && outcome === 'success' && page.back === '/logout') restarting = 'server';
      // With its ticket, the page can learn how the update went from the server that answers.
      var ticket = restarting === 'server' && /^[0-9a-f]{32}$/.test(answer.ticket) ? answer.ticket : null;
      return shown(outcome, { restarting: restarting, back: page.back, ticket: ticket });
    };

    if (action.kind === 'monitor' && outcome === 'success') {
      return load_state().then(function (state_now) {
        return finish(state_now ? monitor_view(state_now, message.text) : output_block(message.text));
      });
    }
    var as_output = (action.kind === 'output' || action.kind === 'monitor') && !failed;
    return finish(as_output ? output_block(message.text)
      : !message.text.trim() && message.links.length ? text_message('Ready to download.') : rich_message(message));
  }

  // The answer of a JSON route: its message, or its error as the device words it. Resolves
  // with the outcome.
  function json_result(panel, action, answer) {
    var r = json_of(answer);
    var title = function (word) { return action.name + ': ' + word; };
    if (r.status === 200 && r.data && r.data.outcome === 'success') {
      panel.show('ok', title('changed'), text_message(r.data.message || 'Done.'));
      return Promise.resolve('success');
    }
    if (r.status === 401) {
      panel.show('refused', title('refused'), text_message('Your session has ended, perhaps because someone else logged in to the switch.'));
      panel.add_link('/', 'Go to login', 'fa-sign-in', { primary: true });
      return Promise.resolve('refused');
    }
    var error = r.data && typeof r.data.error === 'string' ? sentence(r.data.error)
      : 'The device could not answer the request (' + r.status + ').';
    panel.show('error', title('not changed'), text_message(error));
    return Promise.resolve('failure');
  }

  // "the current password is wrong" as a sentence.
  function sentence(text) {
    text = String(text).trim();
    if (!text) return text;
    text = text.charAt(0).toUpperCase() + text.slice(1);
    return /[.!?]$/.test(text) ? text : text + '.';
  }

  // What the device tells about an upload beside its page: the signer check of a package it
  // only stored, and why a file was not stored.
  function upload_notes(panel, answer) {
    if (answer.signature === 'valid') panel.add_note('Signature: valid (signed with the package key).');
    if (answer.signature === 'invalid') panel.add_note('Signature: not valid. This package would not be installed.');
    if (answer.reason) panel.add_note('Reason: ' + answer.reason + '.');
  }

  function address_notes(panel, form, outcome) {
    var address = form && static_address(form);
    if (address) {
      panel.add_note(outcome === 'success' ? 'The switch now answers at its new address:'
        : 'If the switch took the new address, it answers there:');
      panel.add_link(address.url, 'Open ' + address.text, 'fa-external-link', { primary: true });
    } else {
      panel.add_note(outcome === 'success'
        ? 'The switch now gets its address by DHCP. If this page stops answering, look up the new address on your DHCP server.'
        : 'If the switch now uses DHCP and this page stops answering, look up the new address on your DHCP server.');
    }
  }

  // Who is logged in, to tell a refusal for the account from an ended session.
  function explain_refusal(panel, title) {
    return get_json('/api/session').then(function (session) {
      var who = session.status === 200 && session.data;
      if (who && !who.privileged) {
        panel.show('refused', title, text_message(developer_only(who)));
        panel.add_link('/logout', 'Log in as ' + (who.privileged_user || 'the developer'), 'fa-sign-in');
        return;
      }
      panel.show('refused', title, text_message(who ? 'The device refused this action.'
        : session.status === 401 ? 'Your session has ended, perhaps because someone else logged in to the switch.'
          : 'The device refused this action. Your session may have ended, or the action is only for the developer account.'));
      if (!who) panel.add_link('/', 'Go to login', 'fa-sign-in', { primary: true });
    });
  }

  function developer_only(who) {
    return 'This is only for the developer account' +
      (who.privileged_user ? ' "' + who.privileged_user + '"' : '') +
      '. You are logged in as "' + who.user + '".';
  }

  // The redirect page shown to a logged-in account is about the account, not the session.
  function explain_redirect_page() {
    get_json('/api/session').then(function (session) {
      var who = session.status === 200 && session.data;
      if (!who || who.privileged) return;
      document.getElementById('refusal-title').textContent = 'Developer account needed';
      document.getElementById('refusal-text').textContent = developer_only(who);
      document.title = 'Developer account needed · AVB Switch';
      var links = document.getElementById('refusal-links');
      links.replaceChildren(
        button_link('/landing', 'Back to Overview', 'fa-chevron-left', 'btn'),
        button_link('/logout', 'Log in as ' + (who.privileged_user || 'the developer'), 'fa-sign-in', 'btn secondary'));
    });
  }

  function button_link(href, text, icon, cls) {
    var i = el('i', { class: 'fa ' + icon, 'aria-hidden': 'true' });
    return el('a', { class: cls, href: href }, [i, text]);
  }

  // The login form in the background: the page explains a failed attempt itself.
  function log_in(event) {
    event.preventDefault();
    var form = login_form;
    var note = document.getElementById('login-message');
    var password = form.querySelector('[name="password"]');
    var done = busy(form, form.querySelector('button[type="submit"]'));
    var say = function (text) {
      note.textContent = text;
      note.hidden = false;
    };
    note.hidden = true;
    hide_refusal();
    send('POST', '/login', new FormData(form), null).then(function (answer) {
      if (!answer.lost && answer.outcome === 'success') {
        location.assign('/landing');
        return;
      }
      done();
      if (answer.lost) {
        say('No answer from the switch. Check the connection and try again.');
      } else if (answer.status === 503) {
        say(busy_text(answer));
      } else if (answer.outcome === 'failure' && REFUSALS[answer.refused]) {
        // The password was right, but the account may not log in as it is.
        forget_refusal();
        show_refusal(answer.refused);
      } else if (answer.outcome === 'failure') {
        say('Wrong user name or password');
        password.value = '';
        password.focus();
      } else if (answer.status < 200 || answer.status > 299) {
        say('The switch refused the login (' + answer.status + ')' +
          (answer.type.indexOf('text/plain') === 0 && answer.text ? ': ' + answer.text : '.'));
      } else {
        // The answer does not say: the start page shows the overview or the login again.
        location.assign('/');
      }
    });
  }

  function busy_text(answer) {
    var wait = /^\d+$/.test((answer.retry_after || '').trim()) ? +answer.retry_after : 0;
    return 'The switch is busy. Try again ' + (wait ? 'in ' + wait + (wait === 1 ? ' second.' : ' seconds.') : 'in a moment.');
  }


  // The reason came in a cookie as well, for a page loaded with the answer: it is read once.
  function forget_refusal() {
    document.cookie = 'login_refused=; Max-Age=0; Path=/; SameSite=Strict';
  }

  function show_refusal(reason) {
    var refusal = REFUSALS[reason];
    if (!refusal) return;
    var p = document.getElementById('refused');
    p.textContent = refusal.text;
    p.hidden = false;
    if (!refusal.choose || !choose_form) return;
    choose_form.hidden = false;
    choose_form.querySelector('[autocomplete="username"]').value = login_form.querySelector('[name="username"]').value;
    var fresh = login_form.querySelector('[name="password"]').value === '';
    if (fresh) {
      // The page came back from the form's own post: the user name and password are needed again.
      p.textContent = refusal.text + ' Enter your user name and current password, then the new one.';
      login_form.querySelector('[name="username"]').focus();
    } else {
      choose_form.querySelector('[name="new"]').focus();
    }
  }

  function hide_refusal() {
    var p = document.getElementById('refused');
    if (p) p.hidden = true;
    if (choose_form) choose_form.hidden = true;
  }

  // The new password for an account whose password has expired: changed with the user name
  // and current password of the login form, then the login is made with the new one.
  function choose_password(event) {
    event.preventDefault();
    var user = login_form.querySelector('[name="username"]');
    var current = login_form.querySelector('[name="password"]');
    var wanted = choose_form.querySelector('[name="new"]');
    var note = document.getElementById('choose-message');
    var say = function (text) {
      note.textContent = text;
      note.hidden = false;
    };
    note.hidden = true;
    if (!user.value || !current.value) {
      say('Enter your user name and current password in the login form above first.');
      (user.value ? current : user).focus();
      return;
    }
    var done = busy(choose_form, choose_form.querySelector('button[type="submit"]'));
    var body = JSON.stringify({ user: user.value, current: current.value, new: wanted.value });
    send('POST', '/api/password', body, null, { 'Content-Type': 'application/json' }).then(function (answer) {
      var r = json_of(answer);
      if (r.status !== 200 || !r.data || r.data.outcome !== 'success') {
        done();
        if (!r.status) say('No answer from the switch. Check the connection and try again.');
        else if (r.status === 503 && !(r.data && r.data.error)) say(busy_text(answer));
        else say(r.data && r.data.error ? sentence(r.data.error) : 'The switch could not change the password (' + r.status + ').');
        if (r.data && r.data.rule === 'wrong-current') current.focus();
        return;
      }
      // Changed: the login with the new password opens the overview.
      var login = new FormData();
      login.append('username', user.value);
      login.append('password', wanted.value);
      send('POST', '/login', login, null).then(function (answer) {
        if (!answer.lost && answer.outcome === 'success') {
          location.assign('/landing');
          return;
        }
        done();
        choose_form.reset();
        choose_form.hidden = true;
        current.value = '';
        document.getElementById('refused').hidden = true;
        var message = document.getElementById('login-message');
        message.textContent = 'Your password was changed. Log in with the new one.' +
          (answer.status === 503 ? ' ' + busy_text(answer) : '');
        message.hidden = false;
        current.focus();
      });
    });
  }

  // ---- A change that waits for its confirmation ---------------------------------------

  function add_guard(form) {
    var button = form.querySelector('button[type="submit"]');
    if (!button) return;
    // No name: the box is not part of what the form sends.
    var box = el('input', { type: 'checkbox', 'data-apply-guard': '', checked: '' });
    button.insertAdjacentElement('beforebegin', el('label', { class: 'choice guard' }, [box, el('span', {}, [
      'Undo automatically unless I confirm',
      el('small', {}, 'The switch puts the change back after ' + APPLY_SECONDS + ' s unless you keep it.'),
    ])]));
  }

  function icon(name) {
    return el('i', { class: 'fa fa-fw ' + name, 'aria-hidden': 'true' });
  }

  // The banners at the top of the page, made on first use. What their buttons did is shown
  // in a result panel below them.
  var banners = null;

  function banner_area() {
    if (!banners) {
      banners = el('div', { class: 'banners' });
      main.insertBefore(banners, main.firstChild);
    }
    return banners;
  }

  function banner_panel() {
    return panel_for(banner_area());
  }

  // The shown state and history are read again after a change came or went.
  function reread(force) {
    if (views.length) refresh_state(force);
    if (history_list) load_history();
  }

  // The waiting change as the banner shows it: { change, deadline, node, title, text, timer,
  // buttons, tick, sync, ending }.
  var waiting = null;

  // Shows the change that waits, if any; a shown one that no longer waits is explained.
  function look_for_pending() {
    return get_json('/api/apply').then(function (r) {
      if (r.status !== 200 || !r.data) return;  // no login, or no answer: nothing to say
      if (r.data.pending) show_pending(r.data.pending);
      else if (waiting && !waiting.ending) pending_gone(false);
    });
  }

  function change_name(action) {
    return (CHANGES[action] || action) + ' change';
  }

  function show_pending(change) {
    if (waiting && waiting.change.id !== change.id) drop_pending();
    // Already being put back: the page is looking until it is done.
    if (waiting && waiting.ending && !(change.seconds_left > 0)) return;
    if (!waiting) waiting = pending_banner();
    var view = waiting;
    view.change = change;
    view.deadline = Date.now() + Math.max(0, Number(change.seconds_left) || 0) * 1000;
    view.ending = false;
    set_text(view.title, change_name(change.action) + ' by ' + change.account + ' waits for confirmation');
    if (!view.text.contains(view.timer)) view.text.replaceChildren('Unless you keep it, the switch puts it back in ', view.timer, '.');
    view.lines.replaceChildren.apply(view.lines, (change.changes || []).map(function (c) {
      return el('div', { class: 'change' }, [
        el('div', { class: 'file' }, c.file),
        el('pre', { class: 'before', title: 'before' }, c.before),
        el('pre', { class: 'after', title: 'after' }, c.after),
      ]);
    }));
    view.buttons.forEach(function (b) { b.disabled = false; });
    view.node.hidden = false;
    tick_pending();
    if (!view.tick) view.tick = window.setInterval(tick_pending, 1000);
    if (!view.sync) view.sync = window.setInterval(look_for_pending, APPLY_SYNC_MS);
  }

  // Texts of a live region change only when they differ: each change is read out.
  function set_text(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function pending_banner() {
    var view = {
      title: el('strong', { id: 'pending-title' }),
      text: el('p', {}),
      // A timer is not read out at every tick.
      timer: el('span', { class: 'countdown', role: 'timer' }),
      lines: el('div', { class: 'lines' }),
      buttons: [
        el('button', { class: 'btn', type: 'button', 'data-keep': '' }, [icon('fa-check'), 'Keep']),
        el('button', { class: 'btn secondary', type: 'button', 'data-undo': '' }, [icon('fa-undo'), 'Undo now']),
      ],
      tick: null,
      sync: null,
    };
    view.buttons[0].addEventListener('click', function () { decide('confirm'); });
    view.buttons[1].addEventListener('click', function () { decide('undo'); });
    // Placed empty and filled after, so that its words are read out.
    view.node = el('section', { class: 'banner', id: 'pending', 'data-state': 'warn', role: 'status', 'aria-live': 'polite',
      'aria-labelledby': 'pending-title' });
    var area = banner_area();
    area.insertBefore(view.node, area.firstChild);
    view.node.append(
      el('div', { class: 'banner-head' }, [icon('fa-clock-o'), view.title]),
      view.text,
      el('details', {}, [el('summary', {}, 'What it changed'), view.lines]),
      el('div', { class: 'actions' }, view.buttons));
    return view;
  }

  function tick_pending() {
    var left = Math.max(0, Math.ceil((waiting.deadline - Date.now()) / 1000));
    waiting.timer.textContent = left + ' s';
    if (left === 0) pending_due();
  }

  function stop_pending(view) {
    if (view.tick) window.clearInterval(view.tick);
    if (view.sync) window.clearInterval(view.sync);
    view.tick = view.sync = null;
  }

  function drop_pending() {
    if (!waiting) return;
    stop_pending(waiting);
    waiting.node.remove();
    waiting = null;
  }

  // The time is up: the switch puts the change back, which takes a moment. The page looks
  // until the change no longer waits, then says what happened.
  function pending_due() {
    var view = waiting;
    if (view.ending) return;
    view.ending = true;
    stop_pending(view);
    view.buttons.forEach(function (b) { b.disabled = true; });
    view.text.replaceChildren('Time is up: the switch puts the change back…');
    var tries = 0;
    var look = function () {
      get_json('/api/apply').then(function (r) {
        if (waiting !== view) return;
        var now = r.status === 200 && r.data ? r.data.pending : undefined;
        var same = now && now.id === view.change.id;
        // The switch's clock may give it a little more time than this page's.
        if (same && now.seconds_left > 0) return show_pending(now);
        if ((same || r.status === 0) && ++tries < 30) return void window.setTimeout(look, 1000);
        pending_gone(true);
      });
    };
    look();
  }

  // The change no longer waits: the page says why, as far as it can tell, and reads the state.
  // At the end of its time the switch has put it back, and its history says so ("system").
  function pending_gone(at_end) {
    var name = change_name(waiting.change.action);
    drop_pending();
    (at_end ? get_json('/api/history') : Promise.resolve(null)).then(function (h) {
      var entries = h && h.status === 200 && h.data ? h.data.entries || [] : null;
      var last = entries && entries[0];
      var p = banner_panel();
      if (last && last.action === 'rollback' && last.user === 'system') {
        p.show('warn', name + ': put back', text_message('It was not kept in time: the switch has put the earlier settings back.'));
      } else if (!at_end || entries) {
        p.show('info', name + ': no longer waits', text_message('It was kept or undone elsewhere.'));
      } else {
        p.show('warn', name + ': time is up', text_message('The switch puts the change back now, unless it was kept elsewhere.'));
      }
      reread(true);
    });
  }

  // Keep or Undo now; the answer appears in the panel below the banner.
  function decide(verb) {
    var view = waiting;
    if (!view || view.ending) return;
    var name = change_name(view.change.action);
    var enable = function (on) { view.buttons.forEach(function (b) { b.disabled = !on; }); };
    enable(false);
    post_json('/api/apply/' + view.change.id + '/' + verb).then(function (r) {
      if (waiting !== view) return;
      var p = banner_panel();
      if (r.status === 0) {
        enable(true);
        p.show('error', name + ': no answer', text_message('The switch did not answer. Try again.'));
        return;
      }
      if (r.status === 403) {
        enable(true);
        var who = (session_info && session_info.privileged_user) || 'developer';
        p.show('refused', name + ': refused', text_message('Only the ' + who + ' account may keep or undo this change.'));
        p.add_link('/logout', 'Log in as ' + who, 'fa-sign-in');
        return;
      }
      drop_pending();
      if (r.status === 401) {
        p.show('refused', name + ': refused', text_message('Your login has ended. Log in again to keep or undo the change.'));
        p.add_link('/', 'Go to login', 'fa-sign-in', { primary: true });
        return;
      }
      if (r.status === 404) {
        p.show('warn', name + ': no longer waits', text_message('It was kept, undone or put back meanwhile.'));
        reread(true);
        return;
      }
      var ok = r.status === 200 && r.data && r.data.outcome === 'success';
      var keep = verb === 'confirm';
      p.show(ok ? 'ok' : 'error', name + ': ' + (keep ? (ok ? 'kept' : 'not kept') : (ok ? 'undone' : 'not undone')),
        text_message((r.data && (r.data.message || r.data.error)) || 'The switch could not answer the request (' + r.status + ').'));
      if (!ok && !keep) p.add_link('/config/history', 'Change history', 'fa-history');
      reread(!keep);
      // Keeping was a use of the login.
      if (keep) watch_idle();
    });
  }

  // After an address change the page may lose the switch. It looks for it here every few
  // seconds until the change's time would run out; once the switch answers here and the
  // change waits, the new address mode evidently works from here, and the page keeps it.
  function follow_address(panel, deadline, answered) {
    if (!answered) panel.add_note('This page keeps trying to reach the switch here for ' + APPLY_SECONDS + ' s; once it answers, the change is kept.');
    var look = function () {
      var started = Date.now();
      var again = function () {
        var next = started + APPLY_POLL_MS;
        if (next < deadline) window.setTimeout(look, Math.max(0, next - Date.now()));
        else panel.add_note('The switch did not answer here in time. Unless the change was kept at its new address, the switch puts the earlier address mode back.');
      };
      get_json('/api/apply', APPLY_POLL_MS).then(function (r) {
        var change = r.status === 200 && r.data ? r.data.pending : undefined;
        if (change && change.action === 'address') {
          post_json('/api/apply/' + change.id + '/confirm').then(function (k) {
            if (k.status === 200 && k.data && k.data.outcome === 'success') {
              if (waiting && waiting.change.id === change.id) drop_pending();
              panel.add_note('The switch answers here: the address change was kept automatically.');
              reread(false);
              watch_idle();
            } else if (k.status) {
              look_for_pending();  // not this page's to keep: the banner offers the choice
            } else {
              again();
            }
          });
        } else if (change) {
          show_pending(change);
        } else if (change === null) {
          panel.add_note('The switch answers here, and no address change waits: it was kept, undone or put back meanwhile.');
          reread(true);
        } else if (r.status === 401) {
          panel.add_note('The switch answers here, but your login has ended. Log in again to see the address mode it uses.');
        } else {
          again();
        }
      });
    };
    window.setTimeout(look, answered ? 0 : APPLY_POLL_MS);
  }

  // ---- The login's idle time ----------------------------------------------------------

  // The warning before the login ends unused: { node, timer, button, tick, wake, deadline,
  // known }. known: this page has seen its login, so an answer without one means it ended.
  var idle = { node: null, timer: null, button: null, tick: null, wake: null, deadline: 0, known: false };
  var session_info = null;

  // Reads how long the login lasts unused (a read of the page's own: it keeps no login).
  function watch_idle() {
    get_json('/api/session').then(idle_answer);
  }

  function idle_answer(r) {
    stop_idle();
    if (r.status === 401 && idle.known) return login_ended();
    if (r.status === 0 && idle.known) {
      idle.wake = window.setTimeout(watch_idle, 10000);
      return;
    }
    if (r.status !== 200 || !r.data) return;
    idle.known = true;
    session_info = r.data;
    var left = r.data.idle_seconds_left;
    // null: this login never ends unused.
    if (typeof left !== 'number') return hide_idle();
    if (left > IDLE_WARN_S) {
      hide_idle();
      // Read again then: another page may have used the login meanwhile.
      idle.wake = window.setTimeout(watch_idle, Math.min(left - IDLE_WARN_S, 86400) * 1000);
      return;
    }
    if (left <= 0) {
      idle.wake = window.setTimeout(watch_idle, 1000);
      return;
    }
    show_idle(left);
  }

  function stop_idle() {
    if (idle.tick) window.clearInterval(idle.tick);
    if (idle.wake) window.clearTimeout(idle.wake);
    idle.tick = idle.wake = null;
  }

  function hide_idle() {
    if (idle.node) idle.node.hidden = true;
  }

  function idle_banner(state) {
    if (!idle.node) {
      idle.node = el('section', { class: 'banner', id: 'idle', role: 'status', 'aria-live': 'polite' });
      banner_area().appendChild(idle.node);
    }
    idle.node.hidden = false;
    if (idle.node.getAttribute('data-state') === state) return false;
    idle.node.setAttribute('data-state', state);
    return true;
  }

  function show_idle(left) {
    idle.deadline = Date.now() + left * 1000;
    if (idle_banner('warn')) {
      idle.timer = el('span', { class: 'countdown', role: 'timer' });
      idle.button = el('button', { class: 'btn', type: 'button' }, [icon('fa-sign-in'), 'Stay logged in']);
      idle.button.addEventListener('click', stay_logged_in);
      idle.node.replaceChildren(
        el('div', { class: 'banner-head' }, [icon('fa-hourglass-half'),
          el('strong', {}, ['Your login ends in ', idle.timer, ' unless you use it'])]),
        el('div', { class: 'actions' }, idle.button));
    }
    idle.button.disabled = false;
    tick_idle();
    idle.tick = window.setInterval(tick_idle, 1000);
  }

  function tick_idle() {
    var left = Math.max(0, Math.ceil((idle.deadline - Date.now()) / 1000));
    idle.timer.textContent = left + ' s';
    // The switch is asked at the end: another page may have used the login meanwhile.
    if (left === 0) {
      stop_idle();
      watch_idle();
    }
  }

  // A request of the user's own: the switch counts it as use of the login.
  function stay_logged_in() {
    idle.button.disabled = true;
    post_json('/api/session').then(function (r) {
      if (r.status === 0) {
        idle.button.disabled = false;  // the countdown goes on; the user may try again
        return;
      }
      idle_answer(r);
    });
  }

  function login_ended() {
    stop_idle();
    idle_banner('ended');
    idle.node.replaceChildren(
      el('div', { class: 'banner-head' }, [icon('fa-sign-out'), el('strong', {}, 'Your login has ended')]),
      el('p', {}, 'It was not used for a while, or someone else logged in. Log in again to go on.'),
      el('div', { class: 'actions' }, button_link('/', 'Go to login', 'fa-sign-in', 'btn')));
  }

  // ---- The history of changes ---------------------------------------------------------

  var CHANGES = {
    vlan: 'VLAN', ports: 'Ports', milan: 'Milan mode', address: 'Address mode', sfp: 'SFP speed', revert: 'Revert',
    restore: 'Restore', rollback: 'Rollback', 'webserver-rollback': 'Web-server update rolled back',
    password: 'Password changed',
  };

  // The recorded changes, newest first, each that can be reverted with the plain form for it.
  function load_history() {
    Promise.all([get_json('/api/history'), get_json('/api/session')]).then(function (got) {
      var listing = got[0];
      var who = got[1].status === 200 ? got[1].data : null;
      if (listing.status === 401) {
        location.href = '/';
        return;
      }
      if (listing.status !== 200 || !listing.data) {
        history_list.replaceChildren(el('p', { class: 'note warn' }, 'The history could not be loaded' +
          (listing.status ? ' (' + listing.status + ').' : ': the switch did not answer.')));
        return;
      }
      // Only the privileged account may restore: the others are not offered the form.
      var restore = document.getElementById('restore');
      if (restore) restore.hidden = !(who && who.privileged);
      var items = (listing.data.entries || []).map(function (entry) { return history_entry(entry, who); });
      if (listing.data.problem) {
        items.unshift(el('p', { class: 'note warn' }, 'The history cannot be read: ' + listing.data.problem));
      }
      if (!items.length) items.push(el('p', { class: 'note' }, 'No change has been recorded yet.'));
      history_list.replaceChildren.apply(history_list, items);
    });
  }

  function history_entry(entry, who) {
    var button = el('button', { class: 'btn secondary', type: 'submit' },
      [el('i', { class: 'fa fa-undo', 'aria-hidden': 'true' }), 'Revert']);
    var form = el('form', { method: 'post', enctype: 'multipart/form-data', action: '/config/revert' }, [
      el('input', { type: 'hidden', name: 'id', value: String(entry.id) }), button]);
    if (entry.needs_privileged && !(who && who.privileged)) {
      button.disabled = true;
      form.append(el('span', { class: 'hint' }, ' Only the ' + ((who && who.privileged_user) || 'privileged') +
        ' account may revert this change.'));
    }
    var changes = (entry.changes || []).map(function (c) {
      return el('div', { class: 'change' }, [
        el('div', { class: 'file' }, c.file),
        el('pre', { class: 'before', title: 'before' }, c.before),
        el('pre', { class: 'after', title: 'after' }, c.after),
      ]);
    });
    var head = el('div', { class: 'entry-head' }, [
      el('h2', {}, '#' + entry.id + ' ' + (CHANGES[entry.action] || entry.action)),
      el('span', { class: 'meta' }, String(entry.time).replace('T', ' ').replace('Z', ' UTC') + ' · ' + entry.user),
    ]);
    // A rollback of the web server changed the installation, not lines, and a password change
    // no line either: there is nothing to put back.
    var tail = entry.revertable === false || !changes.length ? [] : [form];
    return el('section', { class: 'card entry', 'data-id': String(entry.id) }, [head].concat(changes, tail));
  }

  // ---- The switch's state, shown beside the controls ----------------------------------

  function load_state() {
    return get_json('/api/state').then(function (r) {
      return r.status === 200 && r.data && typeof r.data === 'object' ? r.data : null;
    });
  }

  // Reads the state and shows it. `force` puts the state into the fields even where the user
  // has typed (after a successful change, the device's values are the ones to show).
  function refresh_state(force) {
    return load_state().then(function (state) {
      current_state = state;
      if (state) set_vlan_range(state.vlan_range);
      render_views(state, force, null);
    });
  }

  var VIEWS = {
    'port-vlan': render_port_vlan,
    milan: render_milan,
    eth1: render_eth1,
    ports: render_ports,
    'leave-time': function (target, state) {
      target.textContent = 'Now: ' + (state.leave_time === null || state.leave_time === undefined ? 'unknown' : state.leave_time);
    },
    'ptp-threshold': function (target, state) {
      target.textContent = 'Now: ' + (state.ptp_threshold === null || state.ptp_threshold === undefined
        ? 'unknown' : state.ptp_threshold + ' ns');
    },
    overview: render_overview,
    versions: render_versions,
  };

  function render_views(state, force, only) {
    views.forEach(function (target) {
      var name = target.getAttribute('data-view');
      if (!VIEWS[name] || (only && only.indexOf(name) < 0)) return;
      // The small "now" lines beside single fields stay away; the page's main view says it.
      target.hidden = !state && (name === 'leave-time' || name === 'ptp-threshold');
      target.classList.toggle('unavailable', !state);
      if (state) {
        VIEWS[name](target, state, force);
      } else {
        if (name === 'overview') stop_series();
        target.replaceChildren(name === 'overview' || name === 'ports'
          ? el('p', { class: 'current unavailable' }, 'Current settings unavailable.')
          : 'Current settings unavailable.');
      }
    });
  }

  // Fills a field from the state unless the user has changed it (or `force`).
  function prefill(field, value, force) {
    if (!field || (!force && field.hasAttribute('data-touched'))) return;
    field.value = value;
    field.removeAttribute('data-touched');
    vlan_fields.forEach(function (f) { if (f.input === field) check_vlan(f); });
  }

  function choose(form, name, value, force) {
    var radios = [].slice.call(form.querySelectorAll('input[name="' + name + '"]'));
    if (!force && radios.some(function (r) { return r.hasAttribute('data-touched'); })) return;
    radios.forEach(function (r) {
      r.checked = r.value === value;
      r.removeAttribute('data-touched');
    });
  }

  function port_of(state, number) {
    return (state.ports || []).filter(function (p) { return p.port === number; })[0] || null;
  }

  function known(v) {
    return v !== null && v !== undefined;
  }

  function vlans_text(vlans) {
    if (!Array.isArray(vlans)) return 'unknown';
    if (!vlans.length) return 'no static VLAN';
    return (vlans.length === 1 ? 'VLAN ' : 'VLANs ') + vlans.join(', ');
  }

  function now_line(target, label, value) {
    target.replaceChildren(label, el('strong', {}, value));
  }

  function render_port_vlan(target, state, force) {
    var form = target.closest('form');
    var number = +form.querySelector('[name="ports"]').value;
    var port = port_of(state, number);
    var vlans = port && port.vlans;
    now_line(target, 'Port ' + number + ' now: ', vlans_text(vlans));
    // One field holds one VLAN: with several, or none known, the user chooses.
    var field = form.querySelector('[name="vlanadd"]');
    var one = Array.isArray(vlans) && vlans.length <= 1;
    prefill(field, one ? String(vlans.length ? vlans[0] : 0) : '', force);
  }

  function render_milan(target, state, force) {
    var form = target.closest('form');
    var leave = state.leave_time;
    var milan = leave === 5000 || (!known(leave) && state.milan === true);
    var avb = leave === 1000 || (!known(leave) && state.milan === false);
    if (milan) now_line(target, 'Now: ', 'Avnu Milan' + (known(leave) ? ' (MRP leave time ' + leave + ')' : ''));
    else if (avb) now_line(target, 'Now: ', 'AVB' + (known(leave) ? ' (MRP leave time ' + leave + ')' : ''));
    else if (known(leave)) now_line(target, 'Now: ', 'MRP leave time ' + leave + ', neither mode');
    else now_line(target, 'Now: ', 'unknown');
    choose(form, 'mode', milan ? 'MILAN' : avb ? 'AVB' : null, force);
  }

  function render_eth1(target, state, force) {
    var eth1 = state.eth1 || {};
    var text = eth1.mode === 'dhcp' ? 'DHCP' + (eth1.address ? ', address ' + eth1.address : '')
      : eth1.mode === 'static' ? 'static address ' + (eth1.address ? eth1.address + '/24' : 'unknown')
        : 'unknown';
    now_line(target, 'eth1 now: ', text);
    if (eth1.mode === 'static' && eth1.address) prefill(document.getElementById('ipaddr'), eth1.address, force);
  }

  function render_ports(target, state, force) {
    var select = document.querySelector('select[name="ports"]');
    var number = select ? +select.value : null;
    // replaceChildren would write a missing part as the text "null".
    target.replaceChildren.apply(target, [
      el('h2', {}, 'Current settings'),
      ports_table(state, number),
      device_wide(state),
      problems(state)].filter(Boolean));
    // The AVB field sets gPTP, MVRP and MSRP together: preselect it only when they agree.
    var port = number === null ? null : port_of(state, number);
    var flags = port ? [port.gptp, port.mvrp, port.msrp] : [];
    var same = flags.length && flags.every(function (f) { return f === flags[0]; }) && (flags[0] === 0 || flags[0] === 1);
    prefill(document.querySelector('select[name="avbenable"]'), same ? String(flags[0]) : '', force);
  }

  // The web server's version, and the update that did not pass its trial and left it answering.
  function webserver_version(state) {
    var versions = state.versions || {};
    var update = state.update;
    return (versions.webserver || 'unknown') + (update && update.state === 'rolled back'
      ? ' (the update to ' + update.version + ' was rolled back)' : '');
  }

  function render_versions(target, state) {
    var versions = state.versions || {};
    var parts = (target.getAttribute('data-versions') || '').split(' ').map(function (which) {
      return which === 'avb' ? 'AVB package ' + (versions.avb || 'not installed')
        : 'web server ' + webserver_version(state);
    });
    now_line(target, 'Installed: ', parts.join(' · '));
  }

  // The landing pages: the switch at a glance below the menu. Its parts are made once and
  // filled anew, so that the charts stay while the state is read again.
  var overview = null;

  function render_overview(target, state) {
    if (!overview || !target.contains(overview.interfaces)) {
      overview = {
        interfaces: el('section', { class: 'card', 'data-part': 'interfaces', 'aria-labelledby': 'interfaces-title' }),
        history: el('section', { class: 'card', 'data-part': 'history', 'aria-labelledby': 'history-title' }),
        status: el('section', { class: 'card', 'data-part': 'status' }),
        ports: el('section', { class: 'card', 'data-part': 'ports' }),
        state: null,
      };
      target.replaceChildren(overview.interfaces, overview.history, overview.status, overview.ports);
      start_series();
    }
    overview.state = state;
    var eth1 = state.eth1 || {};
    var versions = state.versions || {};
    var facts = el('dl', { class: 'facts' }, [
      el('dt', {}, 'eth1'),
      el('dd', {}, eth1.mode === 'dhcp' ? 'DHCP' : eth1.mode === 'static' ? 'Static' : 'unknown'),
      el('dt', {}, 'Address'),
      el('dd', {}, eth1.address || 'unknown'),
      el('dt', {}, 'Web server'),
      el('dd', {}, webserver_version(state)),
      el('dt', {}, 'AVB package'),
      el('dd', {}, versions.avb || 'not installed'),
      el('dt', {}, 'Uptime'),
      el('dd', {}, known(state.uptime_s) ? duration(state.uptime_s) : 'unknown'),
    ]);
    overview.status.replaceChildren(el('h2', {}, 'Status'), facts, system_view(state));
    overview.ports.replaceChildren.apply(overview.ports,
      [el('h2', {}, 'Ports'), ports_table(state, null), device_wide(state), problems(state)].filter(Boolean));
    render_interfaces();
  }

  // ---- The network interfaces and the sampled hour ------------------------------------

  // What the switch sampled, oldest first: { t, cpu, mem_used, mem_available, interfaces }.
  var series = { samples: [], interval: 5, poll: null, loaded: false, traffic_of: null };
  // A sample further than this from the one before leaves a gap in the lines.
  var GAP_INTERVALS = 2.5;
  var HOUR_S = 3600;
  // Errors in this last stretch of time mark an interface's count as growing.
  var ERRORS_WINDOW_S = 300;

  // Runs `step` (which returns a promise) now and again `ms` after each run has ended, but
  // only while the page is visible; when it shows again, at once.
  function while_visible(step, ms) {
    var job = { timer: null, running: false, stopped: false };
    var seen = function () { return document.visibilityState === 'visible'; };
    var run = function () {
      job.timer = null;
      if (job.stopped || job.running || !seen()) return;
      job.running = true;
      Promise.resolve(step()).then(function () {
        job.running = false;
        if (!job.stopped && seen()) job.timer = window.setTimeout(run, ms);
      });
    };
    job.on_visibility = function () {
      if (!seen()) {
        if (job.timer) window.clearTimeout(job.timer);
        job.timer = null;
      } else if (!job.timer) {
        run();
      }
    };
    document.addEventListener('visibilitychange', job.on_visibility);
    job.stop = function () {
      job.stopped = true;
      if (job.timer) window.clearTimeout(job.timer);
      job.timer = null;
      document.removeEventListener('visibilitychange', job.on_visibility);
    };
    run();
    return job;
  }

  function start_series() {
    if (series.poll) return;
    series.poll = while_visible(load_series, SERIES_REFRESH_MS);
  }

  function stop_series() {
    if (series.poll) series.poll.stop();
    series.poll = null;
  }

  // Only what is newer than the newest sample held. An answer that starts at or before it is
  // of another time line (the switch restarted, or its clock was set back): it replaces all.
  function load_series() {
    var held = series.samples;
    var last = held.length ? held[held.length - 1].t : null;
    return get_json('/api/series' + (last === null ? '' : '?since=' + last)).then(function (r) {
      if (r.status !== 200 || !r.data || !Array.isArray(r.data.samples)) {
        if (r.status === 401) stop_series();
        return;
      }
      if (typeof r.data.interval_s === 'number' && r.data.interval_s > 0) series.interval = r.data.interval_s;
      var got = r.data.samples.filter(function (x) { return x && typeof x.t === 'number'; });
      if (got.length && last !== null && got[0].t <= last) held = [];
      held = held.concat(got);
      var newest = held.length ? held[held.length - 1].t : 0;
      series.samples = held.filter(function (x) { return x.t > newest - HOUR_S; }).slice(-720);
      series.loaded = true;
      if (overview) {
        render_interfaces();
        render_history();
      }
    });
  }

  function latest_sample() {
    return series.samples.length ? series.samples[series.samples.length - 1] : null;
  }

  function rate_of(sample, name, key) {
    var i = sample && sample.interfaces && sample.interfaces[name];
    return i && typeof i[key] === 'number' ? i[key] : null;
  }

  // Errors an interface counted in the last minutes, from the samples.
  function new_errors(name) {
    var last = latest_sample();
    if (!last) return 0;
    return series.samples.reduce(function (sum, x) {
      var n = x.t > last.t - ERRORS_WINDOW_S ? rate_of(x, name, 'errors') : null;
      return sum + (n || 0);
    }, 0);
  }

  function interface_names() {
    var names = [];
    var state = overview && overview.state;
    (state && Array.isArray(state.interfaces) ? state.interfaces : []).forEach(function (i) { names.push(i.name); });
    var last = latest_sample();
    Object.keys((last && last.interfaces) || {}).forEach(function (n) { if (names.indexOf(n) < 0) names.push(n); });
    return names;
  }

  function speed_text(mbps) {
    if (!known(mbps)) return null;
    return mbps >= 1000 ? round(mbps / 1000) + ' Gbit/s' : mbps + ' Mbit/s';
  }

  // A link light and what it says: up with its speed, a cable without a link, or a port that
  // is switched off.
  function link_cell(i) {
    var light = 'unknown';
    var text = 'unknown';
    if (i.up === true) {
      light = 'up';
      text = speed_text(i.speed_mbps) || 'up';
      if (i.duplex === 'half') text += ', half duplex';
    } else if (i.up === false) {
      light = i.carrier === false ? 'nolink' : 'down';
      text = i.carrier === false ? 'no link' : 'down';
    }
    return el('td', { class: 'link' }, [el('span', { class: 'light ' + light, 'aria-hidden': 'true' }), text]);
  }

  function errors_cell(i, name) {
    var counts = [i.rx_errors, i.tx_errors].filter(known);
    var grew = new_errors(name);
    var cell = el('td', { class: 'errors' + (grew ? ' grow' : '') }, counts.length
      ? String(counts.reduce(function (a, b) { return a + b; }, 0)) : '?');
    if (grew) cell.append(el('span', { class: 'delta' }, '+' + grew));
    return cell;
  }

  function render_interfaces() {
    var box = overview.interfaces;
    var state = overview.state || {};
    var list = Array.isArray(state.interfaces) ? state.interfaces : [];
    var last = latest_sample();
    var children = [el('h2', { id: 'interfaces-title' }, 'Interfaces')];
    if (!list.length) {
      children.push(el('p', { class: 'current unavailable' }, 'The switch reports no network interface.'));
      box.replaceChildren.apply(box, children);
      return;
    }
    // In above out, so that the table fits a phone.
    var rates = function (name) {
      var line = function (key, word) {
        var v = rate_of(last, name, key);
        return el('span', { class: 'rate' }, [el('span', { class: 'way' }, word + ' '), v === null ? '–' : bits(v)]);
      };
      return el('td', { class: 'rates' }, [line('rx_bps', 'in'), line('tx_bps', 'out')]);
    };
    var rows = list.map(function (i) {
      return el('tr', { 'data-interface': i.name }, [el('th', { scope: 'row' }, i.name), link_cell(i), rates(i.name), errors_cell(i, i.name)]);
    });
    var head = el('tr', {}, ['Name', 'Link', 'Traffic', 'Errors'].map(function (t) { return el('th', { scope: 'col' }, t); }));
    children.push(el('div', { class: 'table-wrap' }, el('table', { class: 'interfaces' }, [el('thead', {}, head), el('tbody', {}, rows)])));
    children.push(el('p', { class: 'legend' }, (last
      ? 'Traffic: the average of the last ' + series.interval + ' s. '
      : 'Traffic appears with the first sample, ' + series.interval + ' s after the switch starts sampling. ') +
      'Errors: received and sent since the interface started; in red with what the last ' +
      Math.round(ERRORS_WINDOW_S / 60) + ' minutes added while they grow.'));
    box.replaceChildren.apply(box, children);
  }

  // Bits per second in decimal units, as links are counted.
  function bits(n) {
    var units = ['bit/s', 'kbit/s', 'Mbit/s', 'Gbit/s'];
    var i = 0;
    n = Number(n) || 0;
    while (n >= 1000 && i < units.length - 1) {
      n /= 1000;
      i += 1;
    }
    return (i && n < 10 ? n.toFixed(1) : String(Math.round(n))) + ' ' + units[i];
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function clock(t, seconds) {
    var d = new Date(t * 1000);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + (seconds ? ':' + two(d.getSeconds()) : '');
  }

  // The charts: each line takes one figure of a sample (null where unknown).
  function chart_kinds() {
    var name = series.traffic_of;
    return [
      { key: 'cpu', title: 'Processor', lines: [{ label: 'Use', cls: 'line-a', value: function (x) { return x.cpu; } }],
        top: function () { return 100; }, format: function (v) { return round(v) + ' %'; } },
      { key: 'memory', title: 'Memory used', lines: [{ label: 'Used', cls: 'line-a', value: function (x) { return x.mem_used; } }],
        top: function (samples) {
          return samples.reduce(function (m, x) {
            return known(x.mem_used) && known(x.mem_available) ? Math.max(m, x.mem_used + x.mem_available) : m;
          }, 0);
        },
        format: bytes },
      { key: 'traffic', title: 'Traffic' + (name ? ' of ' + name : ''), lines: [
        { label: 'In', cls: 'line-a', value: function (x) { return rate_of(x, name, 'rx_bps'); } },
        { label: 'Out', cls: 'line-b', value: function (x) { return rate_of(x, name, 'tx_bps'); } }],
        top: null, least: 1000, format: bits },
    ];
  }

  // A round top for the axis: 1, 2 or 5 times a power of ten, at least the highest value.
  function nice_top(v) {
    if (!(v > 0)) return 1;
    var p = Math.pow(10, Math.floor(Math.log10(v)));
    var steps = [1, 2, 5, 10];
    for (var k = 0; k < steps.length; k++) if (steps[k] * p >= v) return steps[k] * p;
    return 10 * p;
  }

  function render_history() {
    var box = overview.history;
    var samples = series.samples;
    var names = interface_names();
    if (!series.traffic_of || names.indexOf(series.traffic_of) < 0) {
      // The busiest interface of the last sample, to begin with.
      var last = latest_sample();
      series.traffic_of = names.slice().sort(function (a, b) {
        var ra = (rate_of(last, a, 'rx_bps') || 0) + (rate_of(last, a, 'tx_bps') || 0);
        var rb = (rate_of(last, b, 'rx_bps') || 0) + (rate_of(last, b, 'tx_bps') || 0);
        return rb - ra;
      })[0] || null;
    }
    if (!box.firstChild) {
      box.append(el('h2', { id: 'history-title' }, 'The last hour'));
      box.charts = {};
      box.body = el('div', { class: 'charts' });
      box.latest = el('div', { class: 'latest' });
      box.append(box.body, box.latest);
      // Drawn again at the new width before the browser paints it.
      if (window.ResizeObserver) {
        var width = 0;
        new ResizeObserver(function () {
          if (box.body.clientWidth === width || !overview || overview.history !== box) return;
          width = box.body.clientWidth;
          render_history();
        }).observe(box.body);
      }
    }
    if (!samples.length) {
      box.body.replaceChildren(el('p', { class: 'current unavailable' }, series.loaded
        ? 'No samples yet: the switch records one every ' + series.interval + ' s.'
        : 'Loading the last hour…'));
      box.charts = {};
      box.latest.replaceChildren();
      return;
    }
    if (!box.body.querySelector('.chart')) box.body.replaceChildren();
    chart_kinds().forEach(function (kind) {
      var chart = box.charts[kind.key];
      if (!chart) {
        chart = box.charts[kind.key] = make_chart(kind);
        box.body.append(chart.node);
      }
      if (kind.key === 'traffic') fill_interface_choice(chart, names);
      draw_chart(chart, kind, samples);
    });
    box.latest.replaceChildren(latest_table(samples, names.filter(function (n) {
      return samples.some(function (x) { return x.interfaces && x.interfaces[n]; });
    })));
  }

  function fill_interface_choice(chart, names) {
    var select = chart.select;
    var now = [].map.call(select.options, function (o) { return o.value; });
    if (now.join('\n') !== names.join('\n')) {
      select.replaceChildren.apply(select, names.map(function (n) { return el('option', { value: n }, n); }));
    }
    select.value = series.traffic_of || '';
    chart.choice.hidden = names.length < 2;
  }

  function make_chart(kind) {
    var id = 'chart-' + kind.key;
    var chart = {
      key: kind.key,
      title: el('span', { class: 'chart-title', id: id + '-title' }),
      now: el('span', { class: 'chart-now' }),
      readout: el('p', { class: 'chart-readout', 'aria-live': 'polite' }),
      svg: document.createElementNS('http://www.w3.org/2000/svg', 'svg'),
      at: null,
      view: null,
    };
    var svg = chart.svg;
    svg.setAttribute('class', 'plot');
    svg.setAttribute('role', 'img');
    svg.setAttribute('tabindex', '0');
    svg.setAttribute('aria-labelledby', id + '-title');
    svg.setAttribute('aria-describedby', 'latest-values');
    var head = el('figcaption', {}, [chart.title, chart.now]);
    var parts = [head];
    if (kind.lines.length > 1) {
      parts.push(el('div', { class: 'chart-legend', 'aria-hidden': 'true' }, kind.lines.map(function (l) {
        return el('span', { class: 'key ' + l.cls }, l.label);
      })));
    }
    if (kind.key === 'traffic') {
      chart.select = el('select', { id: 'traffic-of' });
      chart.choice = el('div', { class: 'field chart-choice' }, [el('label', { for: 'traffic-of' }, 'Interface'), chart.select]);
      chart.select.addEventListener('change', function () {
        series.traffic_of = chart.select.value;
        render_history();
      });
      parts.unshift(chart.choice);
    }
    parts.push(el('div', { class: 'plot-box' }, svg), chart.readout);
    chart.node = el('figure', { class: 'chart', 'data-chart': kind.key }, parts);

    // The values under the pointer or the finger; the arrow keys walk the samples.
    var point = function (event) {
      var v = chart.view;
      if (!v || !v.samples.length) return;
      var box = svg.getBoundingClientRect();
      var t = v.t0 + (event.clientX - box.left) / Math.max(1, v.width) * HOUR_S;
      show_at(chart, nearest(v.samples, t));
    };
    svg.addEventListener('pointermove', point);
    svg.addEventListener('pointerdown', point);
    svg.addEventListener('pointerleave', function (event) {
      if (event.pointerType === 'mouse') show_at(chart, null);
    });
    svg.addEventListener('keydown', function (event) {
      var v = chart.view;
      if (!v || !v.samples.length) return;
      var n = v.samples.length;
      var i = chart.at === null ? n - 1 : chart.at;
      var moves = { ArrowLeft: i - 1, ArrowRight: i + 1, Home: 0, End: n - 1 };
      if (event.key === 'Escape') return show_at(chart, null);
      if (!(event.key in moves)) return;
      event.preventDefault();
      show_at(chart, Math.max(0, Math.min(n - 1, moves[event.key])));
    });
    svg.addEventListener('blur', function () { show_at(chart, null); });
    return chart;
  }

  function nearest(samples, t) {
    var lo = 0;
    var hi = samples.length - 1;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (samples[mid].t < t) lo = mid + 1;
      else hi = mid;
    }
    return lo > 0 && t - samples[lo - 1].t < samples[lo].t - t ? lo - 1 : lo;
  }

  function svg_el(tag, attrs) {
    var node = document.createElementNS('http://www.w3.org/2000/svg', tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    return node;
  }

  var PLOT = { height: 150, top: 16, bottom: 20 };

  function draw_chart(chart, kind, samples) {
    var width = Math.max(200, Math.floor(chart.node.clientWidth || 300));
    var newest = samples[samples.length - 1].t;
    var t0 = newest - HOUR_S;
    var values = kind.lines.map(function (l) { return samples.map(l.value); });
    var highest = values.reduce(function (m, list) {
      return list.reduce(function (a, v) { return known(v) ? Math.max(a, v) : a; }, m);
    }, 0);
    var top = kind.top ? kind.top(samples) || nice_top(highest) : nice_top(Math.max(highest, kind.least || 1));
    var plot_h = PLOT.height - PLOT.top - PLOT.bottom;
    var x = function (t) { return ((t - t0) / HOUR_S) * width; };
    var y = function (v) { return PLOT.top + (1 - Math.min(v, top) / top) * plot_h; };
    chart.view = { samples: samples, values: values, t0: t0, width: width, x: x, y: y, kind: kind };

    var svg = chart.svg;
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + PLOT.height);
    svg.setAttribute('width', String(width));
    svg.setAttribute('height', String(PLOT.height));
    var nodes = [];
    // Grid and value axis: the top and the half, labelled inside the plot.
    [top, top / 2].forEach(function (v) {
      nodes.push(svg_el('line', { class: 'grid', x1: 0, x2: width, y1: y(v), y2: y(v) }));
      var label = svg_el('text', { class: 'axis', x: 4, y: y(v) - 4 });
      label.textContent = kind.format(v);
      nodes.push(label);
    });
    nodes.push(svg_el('line', { class: 'base', x1: 0, x2: width, y1: y(0), y2: y(0) }));
    // Time axis: every quarter of an hour by the clock.
    for (var t = Math.ceil(t0 / 900) * 900; t <= newest; t += 900) {
      var tx = x(t);
      nodes.push(svg_el('line', { class: 'tick', x1: tx, x2: tx, y1: y(0), y2: y(0) + 4 }));
      var anchor = tx < 18 ? 'start' : tx > width - 18 ? 'end' : 'middle';
      var label = svg_el('text', { class: 'axis time', x: tx, y: PLOT.height - 4, 'text-anchor': anchor });
      label.textContent = clock(t, false);
      nodes.push(label);
    }
    // The lines, broken where samples are missing or unknown.
    var gap = series.interval * GAP_INTERVALS;
    kind.lines.forEach(function (line, k) {
      var d = '';
      var before = null;
      var alone = false;
      samples.forEach(function (sample, i) {
        var v = values[k][i];
        var start = before === null || sample.t - before > gap;
        // A sample without a neighbour is drawn as a dot (a step of no length, round caps).
        if (alone && (start || !known(v))) d += 'l0 0';
        if (!known(v)) {
          before = null;
          alone = false;
          return;
        }
        d += (start ? 'M' : 'L') + x(sample.t).toFixed(1) + ' ' + y(v).toFixed(1);
        alone = start;
        before = sample.t;
      });
      if (alone) d += 'l0 0';
      nodes.push(svg_el('path', { class: 'line ' + line.cls, d: d }));
    });
    chart.cursor = svg_el('g', { class: 'cursor' });
    nodes.push(chart.cursor);
    svg.replaceChildren.apply(svg, nodes);

    var last = values.map(function (list) { return list[list.length - 1]; });
    chart.title.textContent = kind.title;
    chart.now.textContent = kind.lines.map(function (l, k) {
      return (kind.lines.length > 1 ? l.label + ' ' : '') + (known(last[k]) ? kind.format(last[k]) : '–');
    }).join(' · ');
    svg.setAttribute('aria-label', kind.title + ' over the last hour; now ' + chart.now.textContent);
    if (chart.at !== null) show_at(chart, Math.min(chart.at, samples.length - 1));
  }

  // Marks sample i (null: none) and says its values.
  function show_at(chart, i) {
    var v = chart.view;
    chart.at = i;
    if (i === null || !v) {
      chart.cursor.replaceChildren();
      chart.readout.textContent = '';
      chart.node.classList.remove('pointing');
      return;
    }
    var sample = v.samples[i];
    var cx = v.x(sample.t);
    var marks = [svg_el('line', { x1: cx, x2: cx, y1: PLOT.top, y2: v.y(0) })];
    var texts = [];
    v.kind.lines.forEach(function (line, k) {
      var value = v.values[k][i];
      if (known(value)) marks.push(svg_el('circle', { class: line.cls, cx: cx, cy: v.y(value), r: 3.5 }));
      texts.push((v.kind.lines.length > 1 ? line.label + ' ' : '') + (known(value) ? v.kind.format(value) : 'unknown'));
    });
    chart.cursor.replaceChildren.apply(chart.cursor, marks);
    chart.readout.textContent = clock(sample.t, true) + ' · ' + texts.join(' · ');
    chart.node.classList.add('pointing');
  }

  // The charts' text alternative: the latest value of each line and its highest in the hour.
  function latest_table(samples, names) {
    var last = samples[samples.length - 1];
    var highest = function (value) {
      return samples.reduce(function (m, x) { var v = value(x); return known(v) && (m === null || v > m) ? v : m; }, null);
    };
    var rows = [];
    var row = function (label, value, format) {
      var now = value(last);
      var top = highest(value);
      rows.push(el('tr', {}, [el('th', { scope: 'row' }, label),
        el('td', {}, known(now) ? format(now) : 'unknown'), el('td', {}, known(top) ? format(top) : 'unknown')]));
    };
    row('Processor', function (x) { return x.cpu; }, function (v) { return round(v) + ' %'; });
    row('Memory used', function (x) { return x.mem_used; }, bytes);
    row('Memory available', function (x) { return x.mem_available; }, bytes);
    names.forEach(function (n) {
      row(n + ' in', function (x) { return rate_of(x, n, 'rx_bps'); }, bits);
      row(n + ' out', function (x) { return rate_of(x, n, 'tx_bps'); }, bits);
    });
    var head = el('tr', {}, [el('th', { scope: 'col' }, 'Figure'), el('th', { scope: 'col' }, 'Latest'),
      el('th', { scope: 'col' }, 'Highest in the hour')]);
    return el('div', { class: 'table-wrap' }, el('table', { class: 'latest-values', id: 'latest-values' }, [
      el('caption', {}, 'Latest values, at ' + clock(last.t, true)), el('thead', {}, head), el('tbody', {}, rows)]));
  }

  // Processor, memory and disks as bars.
  function system_view(state) {
    var box = el('div', { class: 'system' });
    var cpus = Array.isArray(state.cpus) ? state.cpus : [];
    box.append(el('h3', {}, 'Processor'));
    if (!cpus.length) box.append(el('p', { class: 'current unavailable' }, 'unknown'));
    cpus.forEach(function (cpu) {
      box.append(meter(cpu.name, cpu.percent, round(cpu.percent) + ' %'));
    });

    box.append(el('h3', {}, 'Memory'));
    var mem = state.memory;
    if (!mem || !mem.total) {
      box.append(el('p', { class: 'current unavailable' }, 'unknown'));
    } else {
      var used = mem.total - mem.available;
      box.append(meter('RAM', 100 * used / mem.total, bytes(used) + ' of ' + bytes(mem.total)));
      if (mem.swap_total) {
        var swap = mem.swap_total - mem.swap_free;
        box.append(meter('Swap', 100 * swap / mem.swap_total, bytes(swap) + ' of ' + bytes(mem.swap_total)));
      }
    }

    box.append(el('h3', {}, 'Disks'));
    var disks = Array.isArray(state.disks) ? state.disks : [];
    if (!disks.length) box.append(el('p', { class: 'current unavailable' }, 'unknown'));
    disks.forEach(function (disk) {
      var used = disk.total - disk.available;
      var label = disk.mount_point + ' (' + disk.device + (disk.removable ? ', removable' : '') + ')';
      box.append(meter(label, disk.total ? 100 * used / disk.total : 0, bytes(used) + ' of ' + bytes(disk.total)));
    });
    return box;
  }

  // The monitor's answer: bars from the state, the device's report one click away.
  function monitor_view(state, report) {
    var details = el('details', { class: 'report' }, [el('summary', {}, 'Full report'), output_block(report)]);
    return el('div', { class: 'result-body' }, [system_view(state), details]);
  }

  function meter(label, percent, value) {
    var p = Math.max(0, Math.min(100, Number(percent) || 0));
    var fill = el('span', { class: 'meter-fill' });
    fill.style.width = p + '%';
    var bar = el('div', {
      class: 'meter' + (p >= 90 ? ' full' : p >= 75 ? ' high' : ''),
      role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(round(p)),
      'aria-label': label,
    }, fill);
    return el('div', { class: 'meter-row' }, [
      el('div', { class: 'meter-head' }, [el('span', { class: 'meter-label' }, label), el('span', { class: 'meter-value' }, value)]),
      bar,
    ]);
  }

  function ports_table(state, selected) {
    var unknown = false;
    var flag = function (v) {
      if (!known(v)) {
        unknown = true;
        return el('td', { class: 'flag unknown', title: 'unknown' }, '?');
      }
      return el('td', { class: 'flag' + (v === 1 ? ' on' : v === 0 ? ' off' : '') }, v === 1 ? 'on' : v === 0 ? 'off' : String(v));
    };
    var rows = (state.ports || []).map(function (p) {
      if (!Array.isArray(p.vlans)) unknown = true;
      return el('tr', p.port === selected ? { class: 'selected', 'aria-current': 'true' } : {}, [
        el('th', { scope: 'row' }, String(p.port)),
        el('td', {}, Array.isArray(p.vlans) ? (p.vlans.length ? p.vlans.join(', ') : 'none') : '?'),
        flag(p.gptp), flag(p.mvrp), flag(p.msrp),
      ]);
    });
    var head = el('tr', {}, ['Port', 'VLANs', 'gPTP', 'MVRP', 'MSRP'].map(function (t) {
      return el('th', { scope: 'col' }, t);
    }));
    var box = el('div', { class: 'table-wrap' }, el('table', { class: 'ports' }, [el('thead', {}, head), el('tbody', {}, rows)]));
    return unknown ? el('div', {}, [box, el('p', { class: 'legend' }, '? unknown: the line is missing or could not be read.')]) : box;
  }

  function device_wide(state) {
    var milan = state.milan === true ? 'yes' : state.milan === false ? 'no' : 'unknown';
    return el('dl', { class: 'facts' }, [
      el('dt', {}, 'MRP leave time'), el('dd', {}, known(state.leave_time) ? String(state.leave_time) : 'unknown'),
      el('dt', {}, 'Milan'), el('dd', {}, milan),
      el('dt', {}, 'gPTP threshold'), el('dd', {}, known(state.ptp_threshold) ? state.ptp_threshold + ' ns' : 'unknown'),
    ]);
  }

  // Files the state could not be read from, and why.
  function problems(state) {
    var list = Array.isArray(state.problems) ? state.problems : [];
    if (!list.length) return null;
    return el('div', { class: 'note warn' }, [
      el('strong', {}, 'Not readable:'),
      el('ul', {}, list.map(function (p) { return el('li', {}, [el('code', {}, p.file), ': ' + p.reason]); })),
    ]);
  }

  var SPEEDS = { '1G': '1 Gbit/s', '2.5G': '2.5 Gbit/s' };

  // Reads the SFP port's speed from the register: only when asked, never on a timer.
  function read_sfp() {
    var line = sfp.querySelector('[data-sfp-speed]');
    var button = sfp.querySelector('[data-sfp-read]');
    button.disabled = true;
    line.textContent = 'Reading the speed…';
    get_json('/api/state/sfp').then(function (r) {
      button.disabled = false;
      var got = r.status === 200 && r.data;
      if (got && SPEEDS[got.speed]) show_sfp_speed(got.speed);
      else if (got) now_line(line, 'Current speed: ', 'unknown' + (got.problem ? ' (' + got.problem + ')' : ''));
      else line.textContent = 'The current speed is unavailable.';
    });
  }

  function show_sfp_speed(speed) {
    now_line(sfp.querySelector('[data-sfp-speed]'), 'Current speed: ', SPEEDS[speed]);
    choose(sfp.closest('form'), 'mode', speed, true);
  }

  function round(n) {
    return Math.round(Number(n) * 10) / 10;
  }

  function bytes(n) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    var i = 0;
    n = Number(n) || 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    return (i && n < 10 ? n.toFixed(1) : String(Math.round(n))) + ' ' + units[i];
  }

  function duration(seconds) {
    var s = Math.floor(seconds);
    if (s < 60) return s + ' s';
    var d = Math.floor(s / 86400);
    var h = Math.floor((s % 86400) / 3600);
    var m = Math.floor((s % 3600) / 60);
    return (d ? d + ' d ' : '') + (d || h ? h + ' h ' : '') + m + ' min';
  }

  // An element with attributes and children (nodes or texts, null skipped).
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    [].concat(children === undefined ? [] : children).forEach(function (c) {
      if (c !== null && c !== undefined) node.append(c);
    });
    return node;
  }

  // ---- Answers of the device ----------------------------------------------------------

  // The message and Back target of the device's message page, or null for any other page.
  function message_page(text) {
    if (text.indexOf(HEAD) !== 0) return null;
    var rest = text.slice(HEAD.length);
    if (rest.slice(-TAIL.length) === TAIL) return { message: rest.slice(0, -TAIL.length), back: null };
    var m = BACK.exec(rest);
    if (!m) return null;
    return { message: m[1], back: is_local(m[2]) ? m[2] : null };
  }

  // A path on this device: it begins with "/", as every target the device writes does, and
  // read the way the browser will follow it, it keeps this page's origin ("/\host", "/<tab>/host"
  // and their kin lead elsewhere).
  function is_local(href) {
    if (typeof href !== 'string' || href.charAt(0) !== '/') return false;
    try {
      return new URL(href, location.origin).origin === location.origin;
    } catch (e) {
      return false;
    }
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

  // The result panel after the container, made on first use and reused for later answers. A
  // list that is drawn anew names its panel outside itself (data-result).
  function panel_for(container) {
    var list = container.closest('[data-result]');
    var node = list ? document.getElementById(list.getAttribute('data-result')) : container.nextElementSibling;
    if (!node || !node.classList.contains('result')) {
      node = document.createElement('section');
      node.className = 'result';
      node.setAttribute('role', 'status');
      node.setAttribute('aria-live', 'polite');
      node.tabIndex = -1;
      container.insertAdjacentElement('afterend', node);
    }
    return panel(node);
  }

  var ICONS = { busy: 'fa-spinner fa-pulse', ok: 'fa-check-circle', error: 'fa-times-circle', info: 'fa-info-circle',
    refused: 'fa-lock', warn: 'fa-exclamation-triangle', restarting: 'fa-refresh fa-spin' };

  function panel(node) {
    var clock = null;
    var stop_clock = function () {
      if (clock) window.clearInterval(clock);
      clock = null;
    };
    var fill = function (state, title, content) {
      node.hidden = false;
      node.setAttribute('data-state', state);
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
      node.replaceChildren(head, content, actions);
      return head;
    };
    var api = {
      el: node,
      // Busy: what the device is doing, with the time waited so far.
      wait: function (title, text) {
        if (node.getAttribute('data-state') === 'busy' && clock) {
          node.querySelector('.result-message').textContent = text;
          return;
        }
        api.show_waiting('busy', title, text_message(text));
        node.scrollIntoView({ block: 'nearest' });
      },
      show: function (state, title, content) {
        stop_clock();
        fill(state, title, content);
        node.scrollIntoView({ block: 'nearest' });
        node.focus({ preventScroll: true });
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
        node.insertBefore(p, node.querySelector('.actions'));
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
        node.querySelector('.actions').appendChild(a);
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
    var buttons = [].slice.call(container.querySelectorAll('button')).filter(function (b) { return !b.disabled; });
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

  var RESTARTS = {
    device: {
      title: 'The device is restarting',
      wait: 'This page waits until the switch answers again; this can take up to 5 minutes.',
      back: ['The device is back', 'The device has restarted. Log in again to go on.'],
      gone: 'The device has not answered again within 6 minutes. Check its power and cabling, then try the login page.',
      stayed: 'The device kept answering and may not have restarted.',
    },
    server: {
      title: 'The web server is restarting',
      wait: 'This page waits until the new web server answers.',
      back: ['The web server is back', 'The web server has restarted. Log in again to go on.'],
      gone: 'The web server has not answered again within 6 minutes. Try the login page; if it does not answer, restart the switch.',
      stayed: 'The web server kept answering and may not have restarted.',
    },
  };

  // After a reboot or a web-server update: wait until the device has gone away and answers
  // again, then lead to the login. A device that answers with the login page has lost the
  // session: it has restarted.
  function follow_reboot(panel, login, what) {
    var texts = RESTARTS[what] || RESTARTS.device;
    var started = Date.now();
    var went_down = false;
    var content = document.createElement('div');
    content.appendChild(text_message(texts.wait));
    panel.show_waiting('restarting', texts.title, content);

    var finish = function (state, title, text) {
      panel.show(state, title, text_message(text));
      panel.add_link(login, 'Go to login', 'fa-sign-in', { primary: true });
    };
    var poll = function () {
      probe().then(function (state) {
        if (state === 'down') went_down = true;
        if (state === 'login' || (state === 'up' && went_down)) {
          finish('ok', texts.back[0], texts.back[1]);
        } else if (Date.now() - started >= REBOOT_LIMIT_MS) {
          finish(went_down ? 'error' : 'warn', went_down ? 'No answer yet' : 'Still running',
            went_down ? texts.gone : texts.stayed);
        } else {
          window.setTimeout(poll, REBOOT_POLL_MS);
        }
      });
    };
    window.setTimeout(poll, REBOOT_POLL_MS);
  }

  // After a web-server update: the new server is on trial until it is ready and keeps
  // answering; when it is not, the switch puts the previous one back. The update's ticket reads
  // how it went, and which version answers, from whichever server answers (without a login:
  // none survives the restart).
  function follow_update(panel, login, ticket) {
    var texts = RESTARTS.server;
    var started = Date.now();
    var content = document.createElement('div');
    content.appendChild(text_message(texts.wait));
    panel.show_waiting('restarting', texts.title, content);

    var finish = function (state, title, text) {
      panel.show(state, title, text_message(text));
      panel.add_link(login, 'Go to login', 'fa-sign-in', { primary: true });
    };
    var poll = function () {
      get_json('/api/update/' + ticket, REBOOT_POLL_TIMEOUT_MS).then(function (r) {
        var update = r.status === 200 && r.data ? r.data.update : null;
        var now = r.data && r.data.version;
        if (update && update.state === 'kept') {
          return finish('ok', texts.back[0], 'Version ' + now + ' now answers. Log in again to go on.');
        }
        if (update && update.state === 'rolled back') {
          return finish('warn', 'The update was rolled back', 'Version ' + now + ' answers again: the update ' +
            'was rolled back, because ' + (update.reason || 'the new server failed') + ' (version ' + update.version +
            ' was on trial). Log in again to go on.');
        }
        if (update && update.state === 'failed') {
          return finish('error', 'The update failed', 'The new web server failed (' + (update.reason || 'no reason given') +
            ') and there was no earlier version to go back to. Restart the switch if the page does not answer.');
        }
        if (r.status === 404) {
          return finish('warn', texts.back[0], 'The web server answers again but does not know this update. ' +
            'Log in to see which version runs.');
        }
        if (update && update.state === 'trial') {
          content.replaceChildren(text_message('Version ' + update.version + ' is on trial: this page waits ' +
            'until it has kept answering for a while, or the switch has put the previous version back.'));
        }
        if (Date.now() - started >= REBOOT_LIMIT_MS) {
          finish('error', 'No answer yet', texts.gone);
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
