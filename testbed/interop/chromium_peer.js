#!/usr/bin/env node
// A WebRTC far end in headless Chromium for the interoperability tests, speaking the JSON-line protocol
// of README.md on stdin/stdout like aiortc_peer.py.
//
// It serves chromium_page.html on 127.0.0.1 (a port of its own), starts Chromium on it with a fresh
// profile, a fake camera and no sandbox, and relays: each line on stdin goes to the page (the page
// long-polls GET /poll), each message the page POSTs to /post becomes a line on stdout. It prints
// {"type":"browser","pid":N} once Chromium runs.
//
// Chromium ends with this program: on "quit", end of stdin, SIGTERM or SIGINT it kills Chromium's process
// group; should this program die without that, Chromium sees its DevTools pipe close and exits.
//
//   node chromium_peer.js [--chromium PATH] [--log FILE]    (FILE receives Chromium's own output)
"use strict";
const http = require("http");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { spawn } = require("child_process");

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const chromiumPath = option("--chromium", process.env.KELO_CHROMIUM || "/usr/bin/chromium");
const logPath = option("--log", null);
const page = fs.readFileSync(path.join(__dirname, "chromium_page.html"));

function out(msg) { process.stdout.write(JSON.stringify(msg) + "\n"); }

const toPage = [];
let waiting = null;  // the page's pending /poll response
function flushToPage() {
  if (!waiting || toPage.length === 0) return;
  const res = waiting;
  waiting = null;
  clearTimeout(res.kelo_timer);
  res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  res.end(JSON.stringify(toPage.splice(0)));
}

const server = http.createServer((req, res) => {
  if (req.method === "GET" && (req.url === "/" || req.url === "/index.html")) {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    return res.end(page);
  }
  if (req.method === "GET" && req.url === "/poll") {
    if (waiting) {  // one poller at a time; an older one gets an empty batch
      clearTimeout(waiting.kelo_timer);
      waiting.writeHead(200, { "Content-Type": "application/json" });
      waiting.end("[]");
    }
    waiting = res;
    res.kelo_timer = setTimeout(() => {
      if (waiting === res) {
        waiting = null;
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end("[]");
      }
    }, 15000);
    return flushToPage();
  }
  if (req.method === "POST" && req.url === "/post") {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      body += chunk;
      if (body.length > 1 << 20) req.destroy();
    });
    req.on("end", () => {
      try {
        out(JSON.parse(body));
      } catch (e) {
        out({ type: "error", what: "page sent a message that is not JSON" });
      }
      res.writeHead(204);
      res.end();
    });
    return;
  }
  if (req.url === "/favicon.ico") {
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(404);
  res.end();
});

let browser = null;
let profile = null;
let ending = false;
function finish(code) {
  if (ending) return;
  ending = true;
  if (browser && browser.exitCode === null) {
    try { process.kill(-browser.pid, "SIGKILL"); } catch (e) { /* already gone */ }
  }
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  server.close();
  process.exit(code);
}

server.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "kelo-chromium-"));
  const log = logPath ? fs.openSync(logPath, "a") : "ignore";
  browser = spawn(chromiumPath, [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--mute-audio", "--no-default-browser-check",
    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--remote-debugging-pipe", "--user-data-dir=" + profile, "http://127.0.0.1:" + port + "/",
  ], { detached: true, stdio: ["ignore", log, log, "pipe", "pipe"] });
  browser.on("error", (e) => {
    out({ type: "error", what: "chromium did not start: " + e.message });
    finish(1);
  });
  browser.on("exit", (code, signal) => {
    if (!ending) {
      out({ type: "error", what: "chromium ended (" + (signal || code) + ")" });
      finish(1);
    }
  });
  // The DevTools pipe stays open and unused: it only makes Chromium end when this process does.
  browser.stdio[3].on("error", () => {});
  browser.stdio[4].on("error", () => {});
  browser.stdio[4].resume();
  out({ type: "browser", pid: browser.pid });
});

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    return out({ type: "error", what: "line is not JSON" });
  }
  if (msg.cmd === "quit") {
    toPage.push(msg);
    flushToPage();
    return setTimeout(() => finish(0), 300);
  }
  toPage.push(msg);
  flushToPage();
});
lines.on("close", () => finish(0));
process.on("SIGTERM", () => finish(0));
process.on("SIGINT", () => finish(0));
