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
  // eth0 up at 1G with errors; lan1 without a cable; lan2 switched off, its counters unreadable.
  interfaces: [
    iface('eth0', { up: true, carrier: true, speed_mbps: 1000, duplex: 'full', rx_errors: 40, tx_errors: 2 }),
    iface('lan1', { up: false, carrier: false, speed_mbps: null, duplex: null }),
    iface('lan2', { up: false, carrier: null, speed_mbps: null, duplex: null, rx_errors: null, tx_errors: null }),
  ],
};

function iface(name, fields) {
  return {
    name, up: true, carrier: true, speed_mbps: 1000, duplex: 'full', mtu: 1500, mac: '02:00:00:00:00:01',
    rx_bytes: 1e9, tx_bytes: 2e8, rx_packets: 1e6, tx_packets: 2e5, rx_errors: 0, tx_errors: 0, rx_dropped: 0, tx_dropped: 0,
    ...fields,
  };
}

// An hour of samples, every 5 s up to SERIES_END: the processor busier in the middle, memory
// creeping up, eth0 receiving a wave of traffic and counting 3 errors in the last minute; a
// minute missing 40 minutes ago (the server was restarted).
export const SERIES_END = 1_700_000_000;
export const SERIES = {
  interval_s: 5,
  samples: Array.from({ length: 720 }, (_, k) => SERIES_END - 5 * (719 - k))
    .filter((t) => t < SERIES_END - 2400 || t >= SERIES_END - 2340)
    .map((t) => {
      const k = (t - (SERIES_END - 3595)) / 5;
      return {
        t,
        cpu: Math.round(10 * (20 + 60 * Math.exp(-(((k - 360) / 80) ** 2)))) / 10,
        mem_used: 300e6 + k * 1e5,
        mem_available: 700e6 - k * 1e5,
        interfaces: {
          eth0: { rx_bps: Math.round(4e8 * (1 + Math.sin(k / 40))), tx_bps: 2e6, errors: t === SERIES_END - 30 ? 3 : 0 },
          lan1: { rx_bps: 0, tx_bps: 0, errors: 0 },
        },
      };
    }),
};

// The samples after `since`, as the switch answers ?since=.
export function series_since(series, since) {
  if (since === null) return series;
  const newest = series.samples.at(-1)?.t ?? 0;
  return { ...series, samples: Number(since) > newest ? series.samples : series.samples.filter((s) => s.t > Number(since)) };
}
