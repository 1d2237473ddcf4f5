// The page client in real browsers: Debian's Chromium (over the DevTools
// protocol) and Firefox ESR (over WebDriver BiDi), headless, against the built
// service. Pages come from shop.test and bank.test on 127.0.0.2, which each
// browser is told to count as a public address, so its Local Network Access
// rules apply as for a real site; the loopback-network permission is set per
// case. The service's certificate is a CA:FALSE leaf of a test CA that the
// browsers' NSS databases trust.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  BROWSERS, BUILD_DIR, CARD_ADAPTER_INSTALLED, E2E_ADAPTER, PORTS, SOURCE_DIR, Service, launchBrowser, loadPuppeteer,
  makeCertificates, occupyPorts, portsFree, removeTempFolders, setLoopbackPermission, startPageServer, tempFolder,
  trustingNssDatabase,
} from "./browser_harness.mjs";
import { encodeAnswer } from "./fake_service.mjs";
import { certificate, makeAuthToken } from "./openssl_fixtures.mjs";

const puppeteer = await loadPuppeteer();
const certificates = makeCertificates(tempFolder("quillmark-browser-certs-"));
const home = tempFolder("quillmark-browser-home-");
// Chromium reads the user's NSS database from either place.
trustingNssDatabase(path.join(home, ".pki/nssdb"), certificates.ca);
trustingNssDatabase(path.join(home, ".local/share/pki/nssdb"), certificates.ca);
const pages = await startPageServer(certificates.pages);
const shop = pages.origin("shop.test");
const bank = pages.origin("bank.test");
const LISTENERS = PORTS.flatMap((port) => [`https://127.0.0.1:${port}/`, `https://localhost:${port}/`]);
const TEST_ADAPTERS = { [CARD_ADAPTER_INSTALLED]: E2E_ADAPTER };
// Text with a backslash, quotes and letters beyond ASCII: plain JSON would not carry it.
const AWKWARD_TEXT = 'C:\\Kasse "Grüße" ✓';

const CARD_ADAPTER = process.env.QUILLMARK_CARDSIGN_ADAPTER || path.join(BUILD_DIR, "adapters/CardSignAdapter.dylib");
const SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so";
// The stand-in for the desktop's dialog program, which asks the user whether
// a site may use the card (and for the PIN).
const FAKE_PINENTRY = path.join(SOURCE_DIR, "tests/adapterkit/fake_pinentry.py");
// The stand-in for it that page authors get.
const STAND_IN_PINENTRY = path.join(SOURCE_DIR, "client/testing/pinentry-stand-in");

// What is missing for the card signing case, or false. The adapter is part of
// the build and the token tools are installed with the other packages, so a
// missing piece fails the case rather than skipping it.
function cardPrerequisiteMissing() {
  if (!fs.existsSync(CARD_ADAPTER)) {
    return `the card signing adapter is not built: ${CARD_ADAPTER} is missing (build target ` +
      "quillmark_cardsign_adapter from adapterkit/cardsign, or point QUILLMARK_CARDSIGN_ADAPTER at the library)";
  }
  for (const tool of ["softhsm2-util", "p11tool"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return fs.existsSync(SOFTHSM_MODULE) ? false : `${SOFTHSM_MODULE} is missing`;
}

after(async () => {
  await pages.close();
  removeTempFolders();
});

/**
 * Runs fn(q, outcome, arg) in the page, q being the client module; outcome
 * turns a rejected promise into {code, message, permissionState, tried}.
 */
function inPage(page, fn, arg) {
  return page.evaluate(async (source, argument) => {
    const q = await import("/client/quillmark.js");
    const outcome = async (promise) => {
      try {
        return { value: await promise };
      } catch (error) {
        return { code: error.code ?? error.name, message: error.message, permissionState: error.permissionState ?? null,
          tried: (error.tried ?? []).map((entry) => entry.url) };
      }
    };
    // eslint-disable-next-line no-new-func
    return new Function(`return (${source});`)()(q, outcome, argument);
  }, fn.toString(), arg);
}

/** A SoftHSM2 token with an RSA and an EC key, each beside its certificate. */
function makeSoftToken(folder, caFile, caKey) {
  const tokens = path.join(folder, "tokens");
  fs.mkdirSync(tokens);
  const conf = path.join(folder, "softhsm2.conf");
  fs.writeFileSync(conf, `directories.tokendir = ${tokens}\nobjectstore.backend = file\n`);
  const pin = "738251";
  const env = { ...process.env, SOFTHSM2_CONF: conf, GNUTLS_PIN: pin, GNUTLS_SO_PIN: "56785678" };
  const run = (program, args) => execFileSync(program, args, { cwd: folder, env, stdio: ["ignore", "pipe", "pipe"] });
  run("softhsm2-util", ["--init-token", "--free", "--label", "Quillmark Test Token", "--pin", pin, "--so-pin", "56785678"]);
  const token = "pkcs11:token=Quillmark%20Test%20Token";
  for (const [name, id, keyArgs] of [["Alice Example (RSA)", "01", ["rsa:2048"]],
    ["Alice Example (EC)", "02", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]]]) {
    // Signing certificates issued by the test CA, as a card's would be by its issuer.
    run("openssl", ["req", "-newkey", ...keyArgs, "-nodes", "-keyout", `${id}.key`, "-out", `${id}.csr`,
      "-subj", `/CN=${name}/O=Example Customers`]);
    run("openssl", ["x509", "-req", "-in", `${id}.csr`, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial",
      "-days", "2", "-sha256", "-out", `${id}.pem`]);
    // Like smart cards, the token shows its key objects without a login, so
    // that certificates can be paired with their keys before the PIN is given.
    for (const object of [["--load-privkey", `${id}.key`], ["--load-certificate", `${id}.pem`]]) {
      run("p11tool", ["--provider", SOFTHSM_MODULE, "--login", "--write", "--no-mark-private", "--id", id,
        "--label", name, ...object, token]);
    }
  }
  return { conf, pin };
}

/**
 * The README's complete exchange, sent as it stands to the service with the
 * card signing adapter: the request it shows must be the JSON it names, and
 * the service must answer the values it shows (the session's id aside).
 */
async function checkReadmeExchange(caFile) {
  const readme = fs.readFileSync(path.join(SOURCE_DIR, "README.md"), "utf8");
  const section = readme.slice(readme.indexOf("### A complete exchange"));
  const parameter = /^Parameter=(\S+)$/m.exec(section)[1];
  const json = /The parameter is the Base64 form of\n`([^`]+)`/.exec(section)[1];
  assert.equal(Buffer.from(parameter, "base64").toString("utf8"), json);
  const origin = /^Origin: (\S+)$/m.exec(section)[1];
  const shown = JSON.parse(/^(\{"LibVersion".*\})$/m.exec(section)[1]);
  const decode = (answer) => Object.fromEntries(Object.entries(answer).map(([k, v]) => [k, Buffer.from(v, "base64").toString("utf8")]));
  const body = await new Promise((resolve, reject) => {
    const request = https.request({ host: "127.0.0.1", port: 54722, path: "/", method: "POST", ca: fs.readFileSync(caFile),
      headers: { Origin: origin, "Content-Type": "application/x-www-form-urlencoded" } }, (response) => {
      let text = "";
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, origin: response.headers["access-control-allow-origin"], text }));
    });
    request.on("error", reject);
    request.end(`Parameter=${parameter}`);
  });
  assert.deepEqual([body.status, body.origin], [200, origin]);
  const answer = decode(JSON.parse(body.text));
  const expected = decode(shown);
  assert.match(answer.SessionID, /^[0-9A-Z]{8}_SID$/);
  assert.deepEqual({ ...answer, SessionID: expected.SessionID }, expected);
  const prose = /that is `LibVersion` (\S+), `result` (\S+), `ServerVersion` (\S+) and\s+`SessionID` (\S+?)[ .]/.exec(section);
  assert.deepEqual(prose.slice(1), [expected.LibVersion, expected.result, expected.ServerVersion, expected.SessionID]);
}

for (const kind of Object.keys(BROWSERS)) {
  const missing = !fs.existsSync(BROWSERS[kind]) && `${BROWSERS[kind]} is not installed`;

  describe(kind, { skip: missing }, () => {
    let browser;
    let service;
    const open = async (origin, where = "/") => {
      const page = await browser.newPage();
      await page.goto(origin + where);
      return page;
    };

    before(async () => {
      await portsFree();
      browser = await launchBrowser(puppeteer, kind, { home, pagePort: pages.port, caFile: certificates.ca });
      for (const origin of [shop, bank]) await setLoopbackPermission(browser, origin, "granted");
      service = await new Service(certificates.service, TEST_ADAPTERS).start();
    });

    after(async () => {
      await browser?.close();
      await service?.stop();
    });

    test("the whole conversation: connect, calls, the value store across two origins, release", async () => {
      const preflights = service.count("Request method error");
      const shopPage = await open(shop);
      const wrote = await inPage(shopPage, async (q, outcome, text) => {
        const client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN, browserMode: true });
        const info = await client.connect();
        const echoed = await client.call("Sign", { Data: "abc" });
        await client.setValue("Basket", text, { domains: ["bank.test"], timeoutMinutes: 5 });
        await client.setValue("Sealed", q.encrypted(text), { domains: "bank.test" });
        const own = await client.getValue("Basket");
        await client.close();
        return { info, echoed, own };
      }, AWKWARD_TEXT);
      assert.match(wrote.info.sessionId, /^[0-9A-Z]{8}_SID$/);
      assert.deepEqual([wrote.info.serverVersion, wrote.info.libVersion, wrote.info.url],
        ["1.3.23.1214", "2.1.0.5", "https://127.0.0.1:54722/"]);
      assert.equal(wrote.echoed, "Sign|main=0|abc");
      assert.equal(wrote.own, "", "shop.test is not in the domain list");
      await service.waitFor("[Browser mode] Skip release process");

      const read = await inPage(await open(bank), async (q) => {
        const client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN });
        await client.connect();
        const values = [await client.getValue("basket"), await client.getValue("Sealed")];
        await client.release();
        return values;
      });
      assert.deepEqual(read, [AWKWARD_TEXT, AWKWARD_TEXT]);

      // The browser-mode session outlived close(); release() ends it.
      const ended = await inPage(shopPage, async (q, outcome, id) => {
        const resumed = new q.QuillmarkClient();
        const info = await resumed.connect({ sessionId: id });
        await resumed.release();
        const gone = await outcome(new q.QuillmarkClient().connect({ sessionId: id }));
        return { libVersion: info.libVersion, gone: gone.code };
      }, wrote.info.sessionId);
      assert.deepEqual(ended, { libVersion: "2.1.0.5", gone: "SESSION_UNKNOWN" });
      assert.ok(service.count(`Origin: ${shop}`) > 0 && service.count(`Origin: ${bank}`) > 0);
      assert.equal(service.count("Request method error"), preflights, "the client never causes a preflight");
    });

    test("with the permission denied the page gets the permission error, and nothing reaches the service", async () => {
      await setLoopbackPermission(browser, shop, "denied");
      try {
        const requests = service.count("Origin: ");
        const page = await open(shop);
        const result = await inPage(page, async (q, outcome) => {
          const raw = await fetch("https://127.0.0.1:54722/", { method: "POST", body: new URLSearchParams({ Parameter: "e30=" }) })
            .then(() => "answered", (error) => error.name);
          const failure = await outcome(new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN }).connect());
          return { raw, failure };
        });
        assert.equal(result.raw, "TypeError");
        assert.deepEqual([result.failure.code, result.failure.permissionState], ["PERMISSION_DENIED", "denied"]);
        assert.equal(service.count("Origin: "), requests);

        const demo = await open(shop, "/client/demo/");
        await demo.click("#connect");
        await demo.waitForSelector('#status[data-state="missing"]');
        assert.match(await demo.$eval("#status", (e) => e.textContent), /does not let this page reach apps and services/);
      } finally {
        await setLoopbackPermission(browser, shop, "granted");
      }
    });

    test("each state of the loopback-network permission: granted connects, prompt and denied are PERMISSION_DENIED",
      async (t) => {
        const outcomes = {};
        try {
          for (const state of ["granted", "prompt", "denied"]) {
            try {
              await setLoopbackPermission(browser, shop, state);
            } catch (error) {
              t.diagnostic(`${kind}: the permission cannot be set to ${state}: ${error.message}`);
              continue;
            }
            const requests = service.count("Origin: ");
            // A new page each time: the client remembers the listener per page.
            outcomes[state] = await inPage(await open(shop), async (q, outcome) => {
              const failure = await outcome(new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN, permissionTimeoutMs: 5000 })
                .connect());
              const reported = await navigator.permissions.query({ name: "loopback-network" })
                .then((status) => status.state, () => "unsupported");
              return { code: failure.code ?? "connected", permissionState: failure.permissionState ?? null, reported,
                text: failure.code ? q.describeError(failure) : "" };
            });
            outcomes[state].reached = service.count("Origin: ") - requests;
          }
        } finally {
          await setLoopbackPermission(browser, shop, "granted");
        }
        t.diagnostic(`${kind}: ${JSON.stringify(outcomes)}`);
        assert.deepEqual(outcomes.granted, { code: "connected", permissionState: null, reported: "granted",
          text: "", reached: 2 });
        for (const state of ["prompt", "denied"].filter((s) => outcomes[s])) {
          assert.deepEqual([outcomes[state].code, outcomes[state].permissionState, outcomes[state].reached],
            ["PERMISSION_DENIED", outcomes[state].reported, 0], state);
          assert.notEqual(outcomes[state].reported, "granted", state);
          assert.match(outcomes[state].text, /apps and services on this device/);
        }
        if (kind === "chromium") assert.ok(outcomes.prompt, "Chromium sets the prompt state");
      });

    test("a service restarted between two calls: calls without effect go on, a signature is SESSION_LOST", async () => {
      const page = await open(shop);
      const first = await inPage(page, async (q) => {
        globalThis.client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN });
        return (await globalThis.client.connect()).sessionId;
      });
      const restart = async () => {
        await service.stop();
        await portsFree();
        service = await new Service(certificates.service, TEST_ADAPTERS).start();
      };
      const calls = async () => inPage(page, async (q, outcome) => ({
        status: await outcome(globalThis.client.call("Status", { Data: "s" }, { idempotent: true })),
        sessionId: globalThis.client.sessionId,
        sign: await outcome(globalThis.client.call("Sign", { Data: "pay" }, { mainThread: true })),
      }));

      // The same listener, a new process: the old session is unknown there.
      await restart();
      const inPlace = await calls();
      assert.deepEqual(inPlace.status, { value: "Status|main=0|s" });
      assert.match(inPlace.sessionId, /^[0-9A-Z]{8}_SID$/);
      assert.notEqual(inPlace.sessionId, first);
      assert.deepEqual(inPlace.sign, { value: "Sign|main=1|pay" }, "the new session was open before the Sign");

      // Another listener: the old one hangs up, the client finds the new one.
      const sessionBefore = inPlace.sessionId;
      await service.stop();
      await portsFree();
      const releasePort = await occupyPorts({ 54722: "close" });
      try {
        service = await new Service(certificates.service, TEST_ADAPTERS).start();
        const moved = await inPage(page, async (q, outcome) => ({
          sign: await outcome(globalThis.client.call("Sign", { Data: "pay" }, { mainThread: true })),
          sessionId: globalThis.client.sessionId,
          again: await outcome(globalThis.client.call("Sign", { Data: "pay" }, { mainThread: true })),
          url: globalThis.client.url,
        }));
        assert.equal(moved.sign.code, "SESSION_LOST", JSON.stringify(moved.sign));
        assert.notEqual(moved.sessionId, sessionBefore);
        assert.deepEqual(moved.again, { value: "Sign|main=1|pay" });
        assert.equal(moved.url, "https://127.0.0.1:54822/");
      } finally {
        await service.stop();
        service = null;
        await releasePort();
      }

      // No service at all: one more search, then the usual error.
      const none = await inPage(page, async (q, outcome) =>
        outcome(globalThis.client.call("Status", {}, { idempotent: true })));
      assert.equal(none.code, "SERVICE_NOT_RUNNING");
      assert.equal(none.tried.length, LISTENERS.length);
      service = await new Service(certificates.service, TEST_ADAPTERS).start();
    });

    test("the demo logs in with the card against a stand-in of the service's answers", { skip: kind !== "chromium" &&
      "request interception is a DevTools feature" }, async () => {
      const [der, key] = certificate("login", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "/CN=Alice Login");
      const demo = await browser.newPage();
      await demo.setRequestInterception(true);
      const asked = [];
      demo.on("request", (request) => {
        if (!LISTENERS.includes(request.url())) {
          request.continue();
          return;
        }
        const params = JSON.parse(Buffer.from(new URLSearchParams(request.postData()).get("Parameter"), "base64")
          .toString("utf8"));
        asked.push(params.FunctionName);
        const answers = {
          QuillmarkClose: () => ({ SessionID: "PROBE001_SID" }),
          QuillmarkEcho: () => ({ SessionID: "LOGIN001_SID", ServerVersion: "1.3.23.1214", LibVersion: "1.1.0.0", result: "0" }),
          GetCertificates: () => ({ result: JSON.stringify({ certificates: [{ id: "pkcs11:id=%07", label: "Alice Login",
            token: "Stand-in", subject: "CN=Alice Login", issuer: "CN=Alice Login", keyType: "EC",
            certificate: Buffer.from(der).toString("base64") }] }) }),
          Authenticate: () => ({ result: JSON.stringify(makeAuthToken({ der, key, algorithm: "ES256", origin: shop,
            challenge: params.Challenge })) }),
        };
        request.respond({ status: 200, headers: { "Access-Control-Allow-Origin": shop }, contentType: "text/plain",
          body: encodeAnswer((answers[params.FunctionName] ?? (() => ({ result: "" })))()) });
      });
      await demo.goto(`${shop}/client/demo/`);
      await demo.click("#connect");
      await demo.waitForSelector('#status[data-state="ready"]', { timeout: 30000 });
      await demo.click("#login-button");
      await demo.waitForSelector("#login-result:not([hidden])", { timeout: 30000 });
      assert.equal(await demo.$eval("#login-subject", (e) => e.textContent), "CN=Alice Login");
      assert.equal(await demo.$eval("#login-verdict", (e) => e.dataset.valid), "true");
      assert.ok(asked.includes("Authenticate"), asked.join(", "));
      // The later cases see the demo as on a first visit.
      await demo.evaluate(() => localStorage.clear());
      await demo.close();
    });

    test("a main-thread call of 9 seconds completes through heartbeats", async (t) => {
      const heartbeats = service.count("No result from component yet send heartbeat");
      const result = await inPage(await open(shop), async (q, outcome) => {
        const client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN });
        await client.connect();
        const started = Date.now();
        const pending = client.call("Sign", { Data: "slow", DelayMs: "9000" }, { mainThread: true });
        const second = await outcome(client.call("Ping"));
        const answer = await pending;
        const ms = Date.now() - started;
        await client.release();
        return { answer, ms, second: second.code };
      });
      assert.equal(result.answer, "Sign|main=1|slow");
      assert.ok(result.ms >= 9000, `${result.ms} ms`);
      assert.equal(result.second, "BUSY", "one running call per session");
      const answered = service.count("No result from component yet send heartbeat") - heartbeats;
      assert.ok(answered > 0);
      t.diagnostic(`${kind}: answered after ${result.ms} ms and ${answered} heartbeat(s)`);
    });

    test("a request that is not CORS-safelisted dies in a preflight the service refuses", async (t) => {
      const page = await open(shop);
      const refused = service.count("Request method error: OPTIONS");
      const requests = service.count("Origin: ");
      const attempts = await inPage(page, async () => {
        const body = new URLSearchParams({ Parameter: btoa('{"FunctionName":"QuillmarkClose"}') });
        const send = (headers) => fetch("https://127.0.0.1:54722/", { method: "POST", body, headers, targetAddressSpace: "loopback" })
          .then((response) => response.status, (error) => error.name);
        return [await send({ "X-Requested-With": "page" }), await send({ "Content-Type": "application/json" })];
      });
      assert.deepEqual(attempts, ["TypeError", "TypeError"]);
      await service.waitFor("Request method error: OPTIONS", 5000, refused + 2);
      assert.equal(service.count("Origin: "), requests, "no POST followed the refused preflights");
      t.diagnostic(`${kind}: ${service.count("Request method error: OPTIONS") - refused} preflights refused for 2 requests`);
      const version = await inPage(page, async (q) => {
        const client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN });
        const info = await client.connect();
        await client.release();
        return info.serverVersion;
      });
      assert.equal(version, "1.3.23.1214", "the same call, safelisted, is answered");
    });

    // Ends the service the cases above share, for the cases that need the ports.
    const stopShared = async () => {
      await service?.stop();
      service = null;
      await portsFree();
    };

    test("with the service stopped, 'not running' comes after trying every listener", async (t) => {
      await stopShared();
      const page = await open(shop);
      const seen = new Set();
      page.on("request", (request) => {
        if (LISTENERS.includes(request.url())) seen.add(request.url());
      });
      const started = Date.now();
      const failure = await inPage(page, async (q, outcome) => outcome(new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN }).connect()));
      t.diagnostic(`${kind}: SERVICE_NOT_RUNNING after ${Date.now() - started} ms`);
      assert.equal(failure.code, "SERVICE_NOT_RUNNING");
      assert.deepEqual([...failure.tried].sort(), [...LISTENERS].sort());
      assert.deepEqual([...seen].sort(), [...LISTENERS].sort(), "the browser sent a request to each listener");

      const demo = await open(shop, "/client/demo/");
      await demo.click("#connect");
      await demo.waitForSelector('#status[data-state="missing"]');
      const words = await demo.$eval("#status", (e) => e.textContent);
      for (const missing of [/not installed/, /not running/, /does not trust its certificate/]) assert.match(words, missing);
    });

    test("with only the third port free the client still connects", async (t) => {
      await stopShared();
      const releasePorts = await occupyPorts({ 54722: "hang", 54822: "close" });
      const third = await new Service(certificates.service, TEST_ADAPTERS).start();
      try {
        const page = await open(shop);
        const started = Date.now();
        const result = await inPage(page, async (q) => {
          const client = new q.QuillmarkClient({ pathId: q.PATH_ID.CARD_SIGN, probeTimeoutMs: 1000 });
          const info = await client.connect();
          const echoed = await client.call("Sign", { Data: "third" });
          await client.release();
          return { url: info.url, echoed };
        });
        assert.deepEqual(result, { url: "https://127.0.0.1:54922/", echoed: "Sign|main=0|third" });
        t.diagnostic(`${kind}: connected on the third port in ${Date.now() - started} ms`);
      } finally {
        await third.stop();
        await releasePorts();
      }
    });

    test("the user grants the site, then signs and verifies in the page with the card signing adapter", async () => {
      const missingPiece = cardPrerequisiteMissing();
      assert.equal(missingPiece, false, missingPiece);
      await stopShared();
      const folder = tempFolder("quillmark-token-");
      const token = makeSoftToken(folder, certificates.ca, certificates.caKey);
      const serviceHome = tempFolder("quillmark-service-home-");
      const dialog = { log: path.join(folder, "dialog.log"), confirm: path.join(folder, "dialog.confirm") };
      const card = await new Service(certificates.service, { [CARD_ADAPTER_INSTALLED]: CARD_ADAPTER }, {
        SOFTHSM2_CONF: token.conf, HOME: serviceHome, XDG_CONFIG_HOME: path.join(serviceHome, ".config"),
        // No runtime folder: a Deny then holds for that visit only, not for
        // 30 seconds of the origin, so the next visit below is asked again.
        XDG_RUNTIME_DIR: "",
        PINENTRY_PROGRAM: FAKE_PINENTRY, FAKE_PINENTRY_LOG: dialog.log, FAKE_PINENTRY_CONFIRM: dialog.confirm,
        FAKE_PINENTRY_SCRIPT: path.join(folder, "dialog.script"),
      }).start();
      const sites = path.join(serviceHome, ".config/quillmark/sites");
      try {
        await checkReadmeExchange(certificates.ca);
        const demo = await open(shop, "/client/demo/");
        const settled = async () => {
          await demo.waitForSelector('#status:not([data-state="working"])', { timeout: 30000 });
          return demo.$eval("#status", (e) => ({ state: e.dataset.state, text: e.textContent }));
        };
        // The user first says no: nothing is read from the card, and the page says why.
        fs.writeFileSync(dialog.confirm, "cancel");
        await demo.click("#connect");
        const denied = await settled();
        assert.equal(denied.state, "missing");
        assert.match(denied.text, /You chose not to let this site use your card/);
        assert.equal(fs.existsSync(sites), false);
        // Then "Allow always": the site is stored and not asked again.
        fs.writeFileSync(dialog.confirm, "ok");
        await demo.click("#connect");
        const ready = await settled();
        assert.equal(ready.state, "ready", `${ready.text}\n${card.lines.slice(-30).join("\n")}`);
        const stored = fs.readFileSync(sites, "utf8").split("\n").filter((line) => line.startsWith(`${shop} `));
        assert.equal(stored.length, 1, fs.readFileSync(sites, "utf8"));
        assert.match(stored[0], / \d{4}-\d\d-\d\d$/);
        const asked = fs.readFileSync(dialog.log, "utf8").split("\n").filter((line) => line.startsWith("SETDESC "));
        assert.equal(asked.length, 2, asked.join("\n"));
        // The site as the dialog shows it: its registrable domain on a line of
        // its own, then the origin (word joiners keep it on one line).
        const question = `SETDESC ${new URL(shop).hostname}\\n${shop}\\nwants to see the certificates on your card.`;
        for (const line of asked) assert.ok(line.replaceAll("\u2060", "").startsWith(question), line);
        const labels = await demo.$$eval("#certificate option", (options) => options.map((o) => o.textContent));
        assert.equal(labels.length, 2, labels.join(", "));
        // Each key once; the screenshot shows the last signature, the shorter ECDSA one.
        for (const index of [labels.findIndex((l) => l.includes("RSA")), labels.findIndex((l) => l.includes("(EC)"))]) {
          await demo.select("#certificate", String(index));
          await demo.type("#pin", token.pin);
          await demo.click("#sign");
          await demo.waitForSelector("#result:not([hidden])", { timeout: 60000 });
          const shown = await demo.$eval("#result", (e) => e.textContent);
          assert.match(shown, labels[index].includes("RSA") ? /RSA-PKCS1-v1_5 with SHA-256/ : /ECDSA with SHA-256/);
          assert.equal(await demo.$eval("#verdict", (e) => e.dataset.valid), "true", labels[index]);
        }
        assert.equal(card.count(token.pin), 0, "the PIN never reaches the console");
        const confirmations = fs.readFileSync(dialog.log, "utf8").split("\n").filter((line) => line === "CONFIRM");
        assert.equal(confirmations.length, 2, "an approved site is not asked again");
        if (kind === "chromium") await demo.screenshot({ path: path.join(BUILD_DIR, "client-demo.png"), fullPage: true });
      } finally {
        await card.stop();
      }

      // The stand-in dialog shipped for page authors, against the same adapter:
      // "Allow once" and the PIN from its environment; a page that signs
      // without a PIN of its own, and a site that is not stored.
      const standInHome = tempFolder("quillmark-standin-home-");
      const standInLog = path.join(standInHome, "questions.log");
      const withStandIn = await new Service(certificates.service, { [CARD_ADAPTER_INSTALLED]: CARD_ADAPTER }, {
        SOFTHSM2_CONF: token.conf, HOME: standInHome, XDG_CONFIG_HOME: path.join(standInHome, ".config"),
        PINENTRY_PROGRAM: STAND_IN_PINENTRY, QUILLMARK_STANDIN_SITE: "once", QUILLMARK_STANDIN_PIN: token.pin,
        QUILLMARK_STANDIN_LOG: standInLog,
      }).start();
      try {
        const signed = await inPage(await open(shop), async (q, outcome) => {
          const v = await import("/client/quillmark-verify.js");
          const card = await q.CardSign.connect();
          const [certificate] = await card.getCertificates();
          const result = await outcome(card.sign({ certificateId: certificate.id, data: "stand-in" }));
          const valid = result.value
            ? await v.verifySignature(certificate.der, "stand-in", result.value.signature, result.value) : null;
          await card.client.release();
          return { code: result.code ?? null, valid };
        });
        assert.deepEqual(signed, { code: null, valid: true });
        const questions = fs.readFileSync(standInLog, "utf8").split("\n").filter(Boolean).map((line) => line.split(" ")[0]);
        // "Allow once" holds for the page visit: listing and signing ask once.
        assert.deepEqual(questions, ["CONFIRM", "GETPIN"], "asked about the site once, then the PIN");
        assert.equal(fs.existsSync(path.join(standInHome, ".config/quillmark/sites")), false, "Allow once stores nothing");
      } finally {
        await withStandIn.stop();
      }
    });
  });
}
