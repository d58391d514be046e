// The device's message pages, byte for byte as the server builds them: a paragraph with the
// message, and for respond_refer a Back button to a path.
const HEAD = "<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>" +
  "<meta charset='UTF-8'></head><body><p>";

export const respond = (message) => `${HEAD}${message}</p></body></html>`;

export const respond_refer = (message, target) =>
  `${HEAD}${message}</p><input type='button' onclick="location.href='${target}' " value='Back'></input></body></html>`;

// As answered by the route: status 200, Content-Type without charset.
export const page = (body) => ({ status: 200, contentType: 'text/html', body });
export const plain = (status, body) => ({ status, contentType: 'text/plain; charset=utf-8', body });

// An action's answer with the field that says how it went.
export const told = (outcome, body, status = 200, contentType = 'text/html') =>
  ({ status, contentType, body, headers: { 'X-Outcome': outcome } });

// What the read-only routes answer on a switch with some of everything: VLANs set, one port
// with AVB off, one line missing, a file that could not be read.
export const SESSION = { user: 'alice', privileged: false, privileged_user: 'dev', idle_seconds_left: 1800 };
export const STATE = {
  user: 'alice', privileged: false,
  ports: [0, 1, 2, 3, 4, 5, 6, 7].map((port) => ({
    port,
    vlans: port === 3 ? [100] : port === 5 ? [10, 20] : port === 7 ? null : [],
    gptp: port === 2 ? 0 : 1, mvrp: port === 2 ? 0 : 1, msrp: port === 2 ? 0 : port === 7 ? null : 1,
  })),
  leave_time: 5000, milan: true, ptp_threshold: 800,
  eth1: { mode: 'static', address: '10.0.0.5' },
  vlan_range: { min: 3, max: 4094 },
  versions: { webserver: '1.0.8', avb: '2.1.0' },
  uptime_s: 93784,
  cpus: [{ name: 'cpu0', percent: 12.5 }, { name: 'cpu1', percent: 93 }],
  memory: { total: 2 ** 30, available: 2 ** 28, swap_total: 0, swap_free: 0 },
  disks: [{ device: '/dev/mmcblk0p1', fs_type: 'ext4', mount_point: '/', available: 2 ** 30, total: 7 * 2 ** 30, removable: false }],
  problems: [{ file: '/etc/pqtm8.conf', reason: 'Permission denied (os error 13)' }],
};
