// Drives the npm `onvif` package (a client nobody here wrote) against one camsim camera and
// prints what it got as one JSON line. Usage:
//   node peer.js --modules DIR --probe HOST:PORT --camera IP --user U --password P --preset TOKEN
// The package sends its WS-Discovery probe to the multicast group only; the probe is redirected
// here to the camera's discovery address on loopback, so the package's own probe and its reading
// of the answer are what is checked, without the multicast group.
'use strict';

const path = require('path');
const dgram = require('dgram');

function args() {
  const out = {};
  for (let i = 2; i + 1 < process.argv.length; i += 2) out[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const k of ['modules', 'probe', 'camera', 'user', 'password', 'preset']) {
    if (!out[k]) {
      console.error('peer.js: --' + k + ' missing');
      process.exit(2);
    }
  }
  return out;
}

const a = args();
const onvif = require(path.join(a.modules, 'node_modules', 'onvif'));
const [probeHost, probePort] = a.probe.split(':');

const send = dgram.Socket.prototype.send;
dgram.Socket.prototype.send = function (msg, offset, length, port, address, callback) {
  if (port === 3702 && address === '239.255.255.250') {
    return send.call(this, msg, offset, length, Number(probePort), probeHost, callback);
  }
  return send.apply(this, arguments);
};

const result = { steps: [] };
function done(error) {
  if (error) result.error = String(error && error.message ? error.message : error);
  console.log(JSON.stringify(result));
  process.exit(error ? 1 : 0);
}
function step(name, fn) {
  return new Promise((resolve, reject) => {
    fn((err, data) => {
      if (err) return reject(new Error(name + ': ' + (err.message || err)));
      result.steps.push(name);
      resolve(data);
    });
  });
}

setTimeout(() => done('timed out'), 30000).unref();

(async () => {
  const found = await new Promise((resolve, reject) => {
    onvif.Discovery.probe({ timeout: 1500, resolve: false }, (err, cams) => {
      if (err && !(cams && cams.length)) return reject(new Error('discovery: ' + err));
      resolve(cams || []);
    });
  });
  result.discovered = found.map((c) => c.probeMatches.probeMatch.XAddrs);
  const match = found.find((c) => new URL(c.probeMatches.probeMatch.XAddrs.split(' ')[0]).hostname === a.camera);
  if (!match) throw new Error('discovery: camera ' + a.camera + ' not among ' + JSON.stringify(result.discovered));
  result.steps.push('discovery');
  const xaddr = new URL(match.probeMatches.probeMatch.XAddrs.split(' ')[0]);
  const cam = new onvif.Cam({
    hostname: xaddr.hostname,
    port: Number(xaddr.port),
    path: xaddr.pathname,
    username: a.user,
    password: a.password,
    timeout: 5000,
    autoconnect: false,
  });
  await step('connect', (cb) => cam.connect(cb));
  const info = await step('getDeviceInformation', (cb) => cam.getDeviceInformation(cb));
  result.serial = info.serialNumber;
  result.model = info.model;
  const profiles = await step('getProfiles', (cb) => cam.getProfiles(cb));
  result.profiles = profiles.map((p) => p.$.token);
  const uri = await step('getStreamUri', (cb) =>
    cam.getStreamUri({ protocol: 'RTSP', profileToken: profiles[0].$.token }, cb));
  result.streamUri = uri.uri;
  await step('continuousMove', (cb) => cam.continuousMove({ x: 0.5, y: 0, zoom: 0 }, cb));
  await step('stop', (cb) => cam.stop({ panTilt: true, zoom: true }, cb));
  await step('gotoPreset', (cb) => cam.gotoPreset({ preset: a.preset }, cb));
  const date = await step('getSystemDateAndTime', (cb) => cam.getSystemDateAndTime(cb));
  result.date = date.toISOString();
  done();
})().catch(done);
