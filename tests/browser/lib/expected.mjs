// What every template must offer: its links and its forms. A form is listed with the
// fields of the record its action reads; the page must carry exactly these names. A json form
// is sent by the script as a JSON object of those fields; the others are multipart posts.

export const PORTS = ['0', '1', '2', '3', '4', '5', '6', '7'];

const landing_links = ['/update', '/debug', '/config', '/password', '/logout'];
const update_links = ['/update/avb', '/update/webserver', '/landing'];
const store_form = { action: '/upload', fields: ['file'] };

export const TEMPLATES = {
  // The second form, hidden, offers a new password when the one entered above has expired.
  'login.html': {
    links: [],
    forms: [{ action: '/login', fields: ['username', 'password'] }, { action: '/api/password', fields: ['new'], json: true }],
  },
  'password.html': { links: ['/landing'], forms: [{ action: '/api/password', fields: ['current', 'new'], json: true }] },
  'redirlog.html': { links: ['/'], forms: [] },
  'landing.html': { links: landing_links, forms: [] },
  'landingdebug.html': { links: [...landing_links, '/settings'], forms: [] },
  'userupdate.html': { links: update_links, forms: [] },
  'update.html': { links: update_links, forms: [store_form] },
  'useravbupdate.html': { links: ['/update'], forms: [{ action: '/update/avb/avbupdate', fields: ['file'] }] },
  'avbupdate.html': { links: ['/update'], forms: [{ action: '/update/avb/avbupdate', fields: ['file'] }] },
  'userwebserverupdate.html': {
    links: ['/update'],
    forms: [{ action: '/update/webserver/webserverupdate', fields: ['file'] }],
  },
  'webserverupdate.html': {
    links: ['/update'],
    forms: [{ action: '/update/webserver/webserverupdate', fields: ['file'] }, store_form],
  },
  'userdebug.html': {
    links: ['/debug/monitor', '/debug/uptime', '/debug/avb_log.txt', '/debug/reg.txt', '/debug/full',
      '/version', '/reboot', '/landing'],
    forms: [],
  },
  'usersettings.html': {
    links: ['/config/vlan', '/config/avnu_milan', '/config/dhcp_static', '/config/sfp_speed', '/config/history',
      '/landing'],
    forms: [],
  },
  // Each recorded change adds a revert form (field id); a fresh device has none.
  'history.html': { links: ['/config', '/config/backup'], forms: [{ action: '/config/restore', fields: ['file'] }] },
  'uservlan.html': { links: ['/config'], forms: [{ action: '/config/vlan_post', fields: ['vlanadd', 'ports'] }] },
  'useravnumilan.html': { links: ['/config'], forms: [{ action: '/config/avnu_milan_post', fields: ['mode'] }] },
  // Two forms: DHCP carries a fixed valid address, because the address is always checked.
  'userdhcpstatic.html': {
    links: ['/config'],
    forms: [
      { action: '/config/dhcp_static_post', fields: ['mode', 'ipaddr'] },
      { action: '/config/dhcp_static_post', fields: ['mode', 'ipaddr'] },
    ],
  },
  'usersfpspeed.html': { links: ['/config'], forms: [{ action: '/config/sfp_speed_post', fields: ['mode'] }] },
  'settings.html': {
    links: ['/settings/bootloader', '/settings/environment', '/settings/eeprom', '/settings/checkmac',
      '/settings/ports', '/landing'],
    forms: [store_form],
  },
  'bootloader.html': {
    links: ['/settings/bootloader_activated', '/settings/bootloader_deactivated', '/settings'],
    forms: [],
  },
  'ports.html': {
    links: ['/settings'],
    forms: [{
      action: '/settings/portconf',
      fields: ['ptpthresh', 'mrpleave', 'vlanadd', 'vlandel', 'avbenable', 'ports'],
    }],
  },
};

// Values a form may send for its fixed-choice fields: what the actions accept.
export const CHOICES = {
  '/config/avnu_milan_post': { mode: ['MILAN', 'AVB'] },
  '/config/sfp_speed_post': { mode: ['1G', '2.5G'] },
  '/config/dhcp_static_post': { mode: ['dhcp', 'static'] },
  '/config/vlan_post': { ports: PORTS },
  '/settings/portconf': { ports: PORTS, avbenable: ['', '0', '1'] },
};

// Which template each page route answers with: [path, ordinary account, privileged account].
export const PAGE_ROUTES = [
  ['/landing', 'landing.html', 'landingdebug.html'],
  ['/update', 'userupdate.html', 'update.html'],
  ['/update/avb', 'useravbupdate.html', 'avbupdate.html'],
  ['/update/webserver', 'userwebserverupdate.html', 'webserverupdate.html'],
  ['/debug', 'userdebug.html', 'userdebug.html'],
  ['/config', 'usersettings.html', 'usersettings.html'],
  ['/config/vlan', 'uservlan.html', 'uservlan.html'],
  ['/config/avnu_milan', 'useravnumilan.html', 'useravnumilan.html'],
  ['/config/dhcp_static', 'userdhcpstatic.html', 'userdhcpstatic.html'],
  ['/config/sfp_speed', 'usersfpspeed.html', 'usersfpspeed.html'],
  ['/config/history', 'history.html', 'history.html'],
  ['/password', 'password.html', 'password.html'],
  ['/settings', 'redirlog.html', 'settings.html'],
  ['/settings/bootloader', 'redirlog.html', 'bootloader.html'],
  ['/settings/ports', 'redirlog.html', 'ports.html'],
];
