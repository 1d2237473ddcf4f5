// Harness of the browser tests: a test CA with a CA:FALSE leaf for the
// service and one for the pages, the built service in a temporary install
// folder, an HTTPS server for the pages on a second loopback address, a
// temporary HOME whose NSS databases trust the test CA, and Chromium or
// Firefox started headless through puppeteer-core.
//
// Everything runs in the test process; the service and the browsers are its
// children and end with it.

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.QUILLMARK_SOURCE_DIR || path.resolve(here, "../..");
export const BUILD_DIR = process.env.QUILLMARK_BUILD_DIR || path.join(SOURCE_DIR, "build/test");
export const SERVICE_BINARY = path.join(BUILD_DIR, "VALTHERONQuillmark");
export const E2E_ADAPTER = path.join(BUILD_DIR, "adapters/E2EAdapter.dylib");
export const CARD_ADAPTER_INSTALLED = "VALTHERON/VALTHERONCardSignAdapter.dylib";
export const PORTS = [54722, 54822, 54922];
export const PAGE_ADDRESS = "127.0.0.2";
export const PAGE_HOSTS = ["shop.test", "bank.test"];
const COPY_FOLDER = "/tmp/VALTHERONQuillmark";

export const BROWSERS = {
  chromium: "/usr/bin/chromium",
  firefox: "/usr/bin/firefox-esr",
};

/** puppeteer-core from the project's node_modules, with a clear word when npm ci was not run. */
export async function loadPuppeteer() {
  try {
    return (await import("puppeteer-core")).default;
  } catch (error) {
    throw new Error(`puppeteer-core is not installed: run "npm ci" in ${SOURCE_DIR} (${error.message})`);
  }
}

const temporaryFolders = [];

/** A new folder under the temporary folder, removed by removeTempFolders(). */
export function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temporaryFolders.push(folder);
  return folder;
}

export function removeTempFolders() {
  for (const folder of temporaryFolders.splice(0)) fs.rmSync(folder, { recursive: true, force: true });
}

function run(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
}

/**
 * A test CA and two CA:FALSE leaves it issued: "service" for the listeners
 * (localhost, 127.0.0.1, ::1) and "pages" for the page server's names.
 * @returns {{folder: string, ca: string, caKey: string, service: {cert: string, key: string},
 *            pages: {cert: string, key: string}}}
 */
export function makeCertificates(folder) {
  const file = (name) => path.join(folder, name);
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Quillmark Browser Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  const leaf = (name, names) => {
    run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", file(`${name}.key`), "-out", file(`${name}.csr`), "-subj", `/CN=${name}`]);
    fs.writeFileSync(file(`${name}.ext`), "basicConstraints=critical,CA:FALSE\n" +
      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" + `subjectAltName=${names}\n`);
    run("openssl", ["x509", "-req", "-in", file(`${name}.csr`), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
      "-CAcreateserial", "-days", "2", "-sha256", "-extfile", file(`${name}.ext`), "-out", file(`${name}.pem`)]);
    return { cert: file(`${name}.pem`), key: file(`${name}.key`) };
  };
  return {
    folder,
    ca: file("ca.pem"),
    caKey: file("ca.key"),
    service: leaf("service", "DNS:localhost,IP:127.0.0.1,IP:::1"),
    pages: leaf("pages", [...PAGE_HOSTS.map((h) => `DNS:${h}`), `IP:${PAGE_ADDRESS}`].join(",")),
  };
}

/** An NSS database in folder that trusts the CA for TLS servers. */
export function trustingNssDatabase(folder, caFile) {
  fs.mkdirSync(folder, { recursive: true });
  run("certutil", ["-d", `sql:${folder}`, "-N", "--empty-password"]);
  run("certutil", ["-d", `sql:${folder}`, "-A", "-t", "C,,", "-n", "Quillmark Browser Test CA", "-i", caFile]);
}

/** The built service in its own install folder: certificate, key and adapters. */
export class Service {
  /**
   * @param {{cert: string, key: string}} certificate
   * @param {Record<string, string>} adapters installed path -> built library
   * @param {Record<string, string>} [env]
   */
  constructor(certificate, adapters, env = {}) {
    this.folder = tempFolder("quillmark-browser-service-");
    fs.copyFileSync(SERVICE_BINARY, path.join(this.folder, "VALTHERONQuillmark"));
    fs.chmodSync(path.join(this.folder, "VALTHERONQuillmark"), 0o755);
    fs.copyFileSync(certificate.cert, path.join(this.folder, "data.dat"));
    fs.copyFileSync(certificate.key, path.join(this.folder, "key.pem"));
    fs.chmodSync(path.join(this.folder, "key.pem"), 0o600);
    for (const [installed, library] of Object.entries(adapters)) {
      fs.mkdirSync(path.dirname(path.join(this.folder, installed)), { recursive: true });
      fs.copyFileSync(library, path.join(this.folder, installed));
    }
    this.env = { ...process.env, ...env };
    delete this.env.QUILLMARK_KEY_FILE;
    this.lines = [];
    this.waiters = [];
    this.process = null;
  }

  async start() {
    fs.rmSync(COPY_FOLDER, { recursive: true, force: true });
    this.process = spawn(path.join(this.folder, "VALTHERONQuillmark"), [], {
      cwd: this.folder, env: this.env, stdio: ["ignore", "pipe", "pipe"],
    });
    let rest = "";
    const take = (chunk) => {
      rest += chunk.toString("utf8");
      const parts = rest.split("\n");
      rest = parts.pop();
      // Console lines without colours and time stamp.
      for (const line of parts) this.lines.push(line.replace(/\x1b\[[0-9;]*m/g, "").replace(/^\[[^\]]*\]/, ""));
      for (const waiter of [...this.waiters]) waiter();
    };
    this.process.stdout.on("data", take);
    this.process.stderr.on("data", take);
    this.exited = new Promise((resolve) => this.process.on("exit", resolve));
    await this.waitFor("initialization: ", 30000);
    if (this.count("initialization: Success") === 0) {
      throw new Error(`the service did not start:\n${this.lines.slice(-20).join("\n")}`);
    }
    return this;
  }

  count(fragment) {
    return this.lines.filter((line) => line.includes(fragment)).length;
  }

  /** Waits until at least `wanted` console lines hold fragment. */
  waitFor(fragment, timeoutMs = 15000, wanted = 1) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.count(fragment) >= wanted) {
          done();
          resolve();
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no console line with "${fragment}"; last lines:\n${this.lines.slice(-40).join("\n")}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  async stop() {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill("SIGKILL");
      await this.exited;
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
    fs.rmSync(COPY_FOLDER, { recursive: true, force: true });
  }
}

const CONTENT_TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".png": "image/png" };

/**
 * Serves the source tree's client/ folder at /client/ and an empty page at /,
 * over HTTPS on the second loopback address.
 */
export async function startPageServer(certificate) {
  const root = path.join(SOURCE_DIR, "client");
  const server = https.createServer({ cert: fs.readFileSync(certificate.cert), key: fs.readFileSync(certificate.key) },
    (request, response) => {
      const url = new URL(request.url, "https://pages.invalid");
      if (url.pathname === "/") {
        response.writeHead(200, { "content-type": CONTENT_TYPES[".html"] });
        response.end("<!doctype html><meta charset=utf-8><title>Page</title><h1>Page</h1>");
        return;
      }
      let file = null;
      if (url.pathname.startsWith("/client/")) {
        file = path.normalize(path.join(root, decodeURIComponent(url.pathname.slice("/client/".length))));
        if (file.endsWith(path.sep)) file = path.join(file, "index.html");
      }
      if (!file || !file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, { "content-type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream" });
      response.end(fs.readFileSync(file));
    });
  await new Promise((resolve) => server.listen(0, PAGE_ADDRESS, resolve));
  const port = server.address().port;
  return {
    port,
    origin: (host) => `https://${host}:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * Starts a browser headless in the given HOME: the page server's address
 * counts as public, its names resolve to it, and the test CA is trusted.
 * @param {"chromium"|"firefox"} kind
 */
export async function launchBrowser(puppeteer, kind, { home, pagePort, caFile }) {
  const env = { ...process.env, HOME: home };
  if (kind === "chromium") {
    return puppeteer.launch({
      browser: "chrome", executablePath: BROWSERS.chromium, headless: true, env,
      userDataDir: tempFolder("quillmark-chromium-"),
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        `--ip-address-space-overrides=${PAGE_ADDRESS}:${pagePort}=public`,
        `--host-resolver-rules=${PAGE_HOSTS.map((h) => `MAP ${h} ${PAGE_ADDRESS}`).join(", ")}`],
    });
  }
  const profile = tempFolder("quillmark-firefox-");
  trustingNssDatabase(profile, caFile);
  return puppeteer.launch({
    browser: "firefox", executablePath: BROWSERS.firefox, headless: true, env, userDataDir: profile,
    extraPrefsFirefox: {
      "network.lna.address_space.public.override": `${PAGE_ADDRESS}:${pagePort}`,
      // Every name but localhost resolves to the page server's address.
      "network.dns.forceResolve": PAGE_ADDRESS,
    },
  });
}

/** Sets the page origin's loopback-network permission (CDP Browser.setPermission, BiDi permissions.setPermission). */
export async function setLoopbackPermission(browser, origin, state) {
  await browser.setPermission(origin, { permission: { name: "loopback-network" }, state });
}

/**
 * Holds ports on 127.0.0.1 and ::1 the way other programs might: "hang"
 * accepts and never answers, "close" accepts and hangs up at once.
 * @param {Record<number, "hang"|"close">} ports
 */
export async function occupyPorts(ports) {
  const servers = [];
  const sockets = new Set();
  for (const [port, behaviour] of Object.entries(ports)) {
    for (const host of ["127.0.0.1", "::1"]) {
      const server = net.createServer((socket) => {
        sockets.add(socket);
        socket.on("close", () => sockets.delete(socket));
        socket.on("error", () => {});
        if (behaviour === "close") socket.destroy();
      });
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(Number(port), host, resolve);
      });
      servers.push(server);
    }
  }
  return async () => {
    for (const socket of sockets) socket.destroy();
    await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  };
}

/** Waits until nothing listens on the service's ports any more. */
export async function portsFree(timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const busy = await Promise.all(PORTS.map((port) => new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => { socket.destroy(); resolve(true); });
      socket.once("error", () => resolve(false));
    })));
    if (!busy.includes(true)) return;
    if (Date.now() > deadline) throw new Error("the service's ports stay busy");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
