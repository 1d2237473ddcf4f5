// Unit tests of the page client's own logic: the request and answer codecs,
// the encrypted parameters (checked by openssl), the mapping of result codes
// to errors, discovery, and the heartbeat loop, against a stand-in fetch.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { describe, test } from "node:test";

import {
  HANG, REFUSED, fakeFetch, fakePermissions, freshModule, memoryStorage, serviceHandler,
} from "./fake_service.mjs";

const q = await freshModule();
const SECRET = "0123456789abcdef0123456789ABCDEF-extra";

function which(program) {
  try {
    execFileSync("sh", ["-c", `command -v ${program}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

describe("request codec", () => {
  test("writes each value as the service's parser reads it back", async () => {
    const cases = [
      [{ FunctionName: "Sign", n: 5, ok: true, off: false, gone: undefined, none: null }, {},
        '{"FunctionName":"Sign","n":5,"ok":true,"off":false}'],
      [{ t: 'say "hi"\n\tend\r' }, {}, '{"t":"say \\"hi\\"\\n\\tend\\r"}'],
      [{ t: "\u000e\u000f\u001b", u: "Grüße ✓ /" }, {}, '{"t":"\\u000e\\u000f\\u001b","u":"Grüße ✓ /"}'],
      [{ Data: "x" }, { mainThread: true }, '{"Data":"x","QuillmarkMainThread":true}'],
      [{ Path: q.base64("C:\\dir") }, {}, '{"Path":"QzpcZGly","Path_QuillmarkBase64Flag":true}'],
      [{ Bytes: q.base64(new Uint8Array([0, 255, 16])) }, {}, '{"Bytes":"AP8Q","Bytes_QuillmarkBase64Flag":true}'],
      [{ Code: q.hidden("1234") }, {}, '{"Code":"1234","Code_QuillmarkHide":true}'],
    ];
    for (const [params, options, expected] of cases) {
      assert.equal(await q.encodeRequest(params, options), expected);
    }
  });

  test("an encrypted value brings its marker and the shared secret, once", async () => {
    const json = await q.encodeRequest({ Pin: q.encrypted("1234"), Other: q.encrypted("x") },
      { sharedSecret: SECRET });
    const members = JSON.parse(json);
    assert.deepEqual(Object.keys(members),
      ["Pin", "Pin_QuillmarkEncryptFlag", "Other", "Other_QuillmarkEncryptFlag", "Quillmark_share_secret"]);
    assert.match(members.Pin, /^([0-9A-F]{32})+$/);
    assert.equal(members.Quillmark_share_secret, SECRET);
  });

  test("refuses what the service could not read back as sent", async () => {
    const many = Object.fromEntries(Array.from({ length: 128 }, (_, i) => [`k${i}`, "v"]));
    const cases = [
      [{ Path: "C:\\dir" }, {}, /backslash/],
      [{ t: "bell\u0007" }, {}, /control character/],
      [{ 'a"b': "x" }, {}, /parameter name/],
      [{ Data: "x", data: "y" }, {}, /given twice/],
      [{ v: { nested: 1 } }, {}, /must be text/],
      [{ v: Infinity }, {}, /must be text/],
      [{ Pin: q.encrypted("1") }, {}, /shared secret/],
      [{ Pin: q.encrypted("1") }, { sharedSecret: "too short" }, /at least 32 bytes/],
      [{ Pin: q.encrypted("1") }, { sharedSecret: SECRET, parameterIv: "00" }, /32 hexadecimal/],
      [many, { mainThread: true }, /at most 128 entries/],
    ];
    for (const [params, options, message] of cases) {
      await assert.rejects(q.encodeRequest(params, options), (error) => {
        assert.equal(error.code, q.ErrorCode.BAD_ARGUMENT);
        assert.match(error.message, message);
        return true;
      });
    }
    assert.equal(JSON.parse(await q.encodeRequest(many)).k127, "v");
  });
});

describe("answer codec", () => {
  test("decodes the README's example answer", () => {
    const readme = fs.readFileSync(new URL("../../README.md", import.meta.url), "utf8");
    const body = /^\{"LibVersion".*\}$/m.exec(readme.slice(readme.indexOf("### A complete exchange")))[0];
    assert.deepEqual(q.decodeAnswer(body),
      { LibVersion: "1.2.0.0", result: "0", ServerVersion: "1.3.23.1214", SessionID: "K3Z09QAB_SID" });
    assert.deepEqual(q.decodeAnswer("{}"), {});
    assert.deepEqual(q.decodeAnswer('{"result": "w7xiZXI="}'), { result: "über" });
  });

  test("anything else is a BAD_ANSWER", () => {
    for (const body of ["", "<html>", "[]", "null", '{"result": 5}', '{"result": "%%%"}']) {
      assert.throws(() => q.decodeAnswer(body), (error) => error.code === q.ErrorCode.BAD_ANSWER, body);
    }
  });
});

describe("encrypted parameters", () => {
  test("openssl decrypts them to the marked plaintext", { skip: !which("openssl") && "openssl missing" }, async () => {
    const ivs = [q.DEFAULT_PARAMETER_IV, "000102030405060708090A0B0C0D0E0F"];
    for (const iv of ivs) {
      for (const text of ["1234", "", "sixteen bytes!!!", "C:\\Grüße"]) {
        const hex = await q.encryptParameterValue(text, SECRET, iv);
        const key = Buffer.from(SECRET.slice(0, 32)).toString("hex");
        const plain = execFileSync("openssl", ["enc", "-d", "-aes-256-cbc", "-K", key, "-iv", iv],
          { input: Buffer.from(hex, "hex") });
        assert.equal(plain.toString("utf8"), "QuillmarkAESCBC" + text);
      }
    }
  });
});

describe("result codes", () => {
  test("every code of the service has its own error", () => {
    const table = {
      61001: "SESSION_UNKNOWN", 61005: "VALUE_ARGUMENT_MISSING", 61009: "ADAPTER_NOT_ALLOWED",
      61012: "ORIGIN_REFUSED", 61019: "VALUE_CHANNELS_FULL", 61020: "VALUE_NOT_STORED",
      61203: "SERVER_VERSION_TOO_OLD", 61204: "ADAPTER_VERSION_TOO_OLD", 61902: "ADAPTER_NOT_LOADED",
      61904: "HOST_REFUSED", 61906: "ADAPTER_NO_ENTRY_POINT", 61908: "SESSIONS_BUSY", 61909: "WORKERS_BUSY",
    };
    for (const [number, code] of Object.entries(table)) {
      const error = q.errorForResult(number);
      assert.ok(error instanceof q.QuillmarkError);
      assert.deepEqual([error.code, error.result], [code, Number(number)]);
      assert.equal(q.ErrorCode[code], code);
    }
  });

  test("other numbers are an adapter's refusal only when a session opens", () => {
    assert.equal(q.errorForResult("61500", { opening: true }).code, "ADAPTER_REFUSED");
    for (const result of ["61500", "0", "heartbeat", "", "12", undefined, " 61001"]) {
      assert.equal(q.errorForResult(result), null, String(result));
    }
  });

  test("the card signing adapter's error answers become errors with its code", () => {
    const answer = '{"error": {"code": "PIN_INCORRECT", "message": "wrong PIN", "retriesLeft": 2}}';
    assert.throws(() => q.parseCardSignAnswer("Sign", answer), (error) =>
      error.code === "PIN_INCORRECT" && error.retriesLeft === 2 && error.message === "wrong PIN");
    for (const text of ["Sign|main=1|", '{"error": {"message": "no code"}}', "null"]) {
      assert.throws(() => q.parseCardSignAnswer("Sign", text), (error) => error.code === "BAD_ANSWER", text);
    }
    assert.deepEqual(q.parseCardSignAnswer("Sign", '{"signature": "AA=="}'), { signature: "AA==" });
  });

  test("the user's decision about the site is a typed error of every card function", async () => {
    const m = await freshModule();
    const answers = {
      GetCertificates: ["USER_DENIED", "the user did not allow https://shop.test to use the card"],
      Sign: ["CONSENT_REQUIRED", "https://shop.test is not approved to use the card"],
      SignCMS: ["USER_DENIED", "the user did not allow https://shop.test to use the card"],
    };
    const { client, service } = await connected(m, serviceHandler({
      onCall: ({ params }) => {
        const [code, message] = answers[params.FunctionName];
        return { result: JSON.stringify({ error: { code, message } }) };
      },
    }));
    const card = new m.CardSign(client);
    const calls = {
      GetCertificates: () => card.getCertificates(),
      Sign: () => card.sign({ certificateId: "pkcs11:id=%01", data: "x" }),
      SignCMS: () => card.signCMS({ certificateId: "pkcs11:id=%01", data: "x" }),
    };
    for (const [name, [code, message]] of Object.entries(answers)) {
      await assert.rejects(calls[name](), (error) => error instanceof m.QuillmarkError &&
        error.code === m.ErrorCode[code] && error.message === message && error.result === null, name);
      // The dialogs may stay open a while: every card call waits through heartbeats.
      assert.equal(service.requests.at(-1).json.includes('"QuillmarkMainThread":true'), true, name);
    }
  });
});

describe("discovery", () => {
  test("tries every listener in order and remembers the one that answered", async () => {
    const m = await freshModule();
    const storage = memoryStorage();
    const service = fakeFetch(serviceHandler({ listening: ["https://127.0.0.1:54922/"] }));
    const client = new m.QuillmarkClient({ fetch: service.fetch, permissions: fakePermissions("granted"), storage });
    assert.equal(await client.discover(), "https://127.0.0.1:54922/");
    assert.deepEqual(service.requests.map((r) => r.url), m.defaultListeners().slice(0, 5));
    assert.deepEqual(service.requests[0].params, { FunctionName: "QuillmarkClose" });

    // A later page starts with the remembered listener.
    const later = await freshModule();
    const again = fakeFetch(serviceHandler({ listening: ["https://127.0.0.1:54922/"] }));
    await new later.QuillmarkClient({ fetch: again.fetch, permissions: fakePermissions("granted"), storage }).discover();
    assert.deepEqual(again.requests.map((r) => r.url), ["https://127.0.0.1:54922/"]);
  });

  test("a listener that hangs costs one short timeout", async () => {
    const m = await freshModule();
    const service = fakeFetch((request) => (request.url.includes(":54722/")
      ? HANG : serviceHandler({ listening: ["https://127.0.0.1:54822/"] })(request)));
    const client = new m.QuillmarkClient({ fetch: service.fetch, permissions: fakePermissions("granted"),
      storage: null, probeTimeoutMs: 50 });
    assert.equal(await client.discover(), "https://127.0.0.1:54822/");
  });

  test("tells a withheld permission from a service that is not running", async () => {
    const cases = [
      // [permission before, permission after the first request, first request, code, state, requests]
      ["granted", "granted", REFUSED, "SERVICE_NOT_RUNNING", null, 6],
      ["unsupported", "unsupported", REFUSED, "SERVICE_NOT_RUNNING", null, 6],
      ["denied", "denied", REFUSED, "PERMISSION_DENIED", "denied", 0],
      ["prompt", "denied", REFUSED, "PERMISSION_DENIED", "denied", 1],
      ["prompt", "prompt", HANG, "PERMISSION_DENIED", "prompt", 1],
      // The user closed the question: the service may answer on another
      // port, so every listener is tried, and the permission is the reason.
      ["prompt", "prompt", REFUSED, "PERMISSION_DENIED", "prompt", 6],
    ];
    for (const [before, after, first, code, state, count] of cases) {
      const m = await freshModule();
      const permissions = before === "unsupported" ? {} : fakePermissions(before);
      const service = fakeFetch((request) => {
        if (permissions.state) permissions.state = after;
        return service.requests.length === 1 ? first : REFUSED;
      });
      const client = new m.QuillmarkClient({ fetch: service.fetch, permissions, storage: null,
        permissionTimeoutMs: 50 });
      await assert.rejects(client.discover(), (error) => {
        assert.deepEqual([error.code, error.permissionState], [code, state], `${before} -> ${after}`);
        if (code === "SERVICE_NOT_RUNNING") {
          assert.deepEqual(error.tried.map((t) => t.url), m.defaultListeners());
          assert.match(error.message, /certificate/);
          // Where the browser cannot report the permission, the message says so.
          assert.equal(/cannot tell whether/.test(error.message), before === "unsupported");
        }
        return true;
      });
      assert.equal(service.requests.length, count, `${before} -> ${after}`);
    }
  });
});

async function connected(m, handler, options = {}) {
  const service = fakeFetch(handler);
  const client = new m.QuillmarkClient({ pathId: m.PATH_ID.CARD_SIGN, fetch: service.fetch,
    permissions: fakePermissions("granted"), storage: null, locks: null, ...options });
  await client.connect();
  return { client, service };
}

describe("session", () => {
  test("connect opens the session with the echo and returns what it found", async () => {
    const m = await freshModule();
    const { client, service } = await connected(m, serviceHandler(), { browserMode: true, minLibVersion: "2.0.0.0" });
    assert.deepEqual(service.requests.at(-1).params, {
      FunctionName: "QuillmarkEcho", PathID: m.PATH_ID.CARD_SIGN, minServerVersion: "1.0.0.0",
      minLibVersion: "2.0.0.0", QuillmarkMode: "1" });
    assert.deepEqual(client.versions, { serverVersion: "1.3.23.1214", libVersion: "2.1.0.5", installerVersion: null });
    const found = { sessionId: "ABCD1234_SID", serverVersion: "1.3.23.1214", libVersion: "2.1.0.5",
      installerVersion: null, url: "https://127.0.0.1:54722/" };
    assert.deepEqual(client.info, found);
    assert.deepEqual(new m.CardSign(client).info, found);
    assert.equal(await client.call("Ping", { Data: "x" }), "Ping-done");
    assert.deepEqual(service.requests.at(-1).params, { Data: "x", FunctionName: "Ping", SessionId: "ABCD1234_SID" });
  });

  test("connect looks for the service again when the listener it knew is gone", async () => {
    const m = await freshModule();
    let listening = ["https://127.0.0.1:54722/"];
    const handler = (request) => serviceHandler({ listening })(request);
    await connected(m, handler);
    listening = ["https://localhost:54922/"];
    const { client } = await connected(m, handler);
    assert.deepEqual([client.url, client.sessionId], ["https://localhost:54922/", "ABCD1234_SID"]);
  });

  test("a refused opening is a typed error", async () => {
    const cases = [[{ result: "61203" }, "SERVER_VERSION_TOO_OLD"], [{ result: "61777" }, "ADAPTER_REFUSED"],
      [{ SessionID: "ABCD1234_SID" }, "SESSION_REFUSED"], [{ result: "61009" }, "ADAPTER_NOT_ALLOWED"]];
    for (const [answer, code] of cases) {
      const m = await freshModule();
      const handler = (request) => (request.params.FunctionName === "QuillmarkEcho" ? answer : serviceHandler()(request));
      await assert.rejects(connected(m, handler), (error) => error.code === code, code);
    }
  });

  test("one call at a time per session; a session that stays unknown ends the session", async () => {
    const m = await freshModule();
    let finish;
    const { client } = await connected(m, serviceHandler({
      onCall: (request) => (request.params.FunctionName === "Slow"
        ? new Promise((resolve) => { finish = () => resolve({ result: "slow-done" }); })
        : { result: "61001" }),
    }));
    const slow = client.call("Slow");
    await assert.rejects(client.call("Other"), (error) => error.code === "BUSY");
    finish();
    assert.equal(await slow, "slow-done");
    await assert.rejects(client.call("Other", {}, { idempotent: true }), (error) => error.code === "SESSION_UNKNOWN");
    assert.equal(client.connected, false);
    await assert.rejects(client.call("Other"), (error) => error.code === "NOT_CONNECTED");
  });

  test("a call without an answer: the service closed it, or the service is gone", async () => {
    const m = await freshModule();
    let up = true;
    const { client } = await connected(m, (request) => {
      if (request.params.FunctionName === "Drop") return REFUSED;
      return up ? serviceHandler()(request) : REFUSED;
    });
    await assert.rejects(client.call("Drop"), (error) => error.code === "NO_ANSWER");
    assert.equal(client.connected, true);
    up = false;
    await assert.rejects(client.call("Drop"), (error) => error.code === "SERVICE_NOT_RUNNING");
    assert.equal(client.connected, false);
    assert.equal(client.url, null);
  });

  test("value store: any text travels Base64-marked; refusals are typed", async () => {
    const m = await freshModule();
    const stored = new Map();
    const { client, service } = await connected(m, serviceHandler({
      onCall: ({ params }) => {
        if (params.FunctionName === "setQuillmarkValue") {
          if (Number(params.timeout) > 1000) return { result: "61019" };
          stored.set(params.channel, Buffer.from(params.value, "base64").toString("utf8"));
          return { result: "0" };
        }
        return { result: stored.get(params.channel) ?? "" };
      },
    }));
    await client.setValue("Basket", 'C:\\x "y"', { domains: ["shop.test", ".example.org"], timeoutMinutes: 5 });
    assert.deepEqual(service.requests.at(-1).params, {
      FunctionName: "setQuillmarkValue", channel: "Basket", domain_list: "shop.test;.example.org", timeout: "5",
      value: "QzpceCAieSI=", value_QuillmarkBase64Flag: true, SessionId: "ABCD1234_SID" });
    assert.equal(await client.getValue("Basket"), 'C:\\x "y"');
    assert.equal(await client.getValue("unknown"), "");
    await assert.rejects(client.setValue("c", "v", { domains: "*", timeoutMinutes: 2000 }),
      (error) => error.code === "VALUE_CHANNELS_FULL" && error.result === 61019);
    await assert.rejects(client.setValue("c", "v", { domains: "*", timeoutMinutes: -1 }),
      (error) => error.code === "BAD_ARGUMENT");
  });
});

describe("main-thread calls", () => {
  function heartbeats(count, result) {
    let left = count;
    return serviceHandler({
      onCall: ({ params }) => {
        if (!params.QuillmarkMainThread) return { result: "unmarked" };
        if (left === HANG) return HANG;
        if (left > 0) {
          left -= 1;
          return { result: "heartbeat" };
        }
        return params.FunctionName === "QuillmarkEcho" ? { result: "0", ServerVersion: "1.3.23.1214" } : { result };
      },
    });
  }

  test("asks again with the same request on every heartbeat", async () => {
    const m = await freshModule();
    const { client, service } = await connected(m, heartbeats(2, "signed"));
    const before = service.requests.length;
    assert.equal(await client.call("Sign", { Data: "abc" }, { mainThread: true }), "signed");
    const sent = service.requests.slice(before).map((r) => r.json);
    assert.equal(sent.length, 3);
    assert.ok(sent.every((json) => json === sent[0] && json.includes('"QuillmarkMainThread":true')), sent[0]);
  });

  test("gives up on time or on abort, and collects what it left before the next call", async () => {
    for (const how of ["timeout", "abort"]) {
      const m = await freshModule();
      let mode = "hang";
      const { client, service } = await connected(m, serviceHandler({
        onCall: ({ params }) => {
          // The service holds a request before it answers with a heartbeat.
          if (mode === "hang") return new Promise((resolve) => setTimeout(() => resolve({ result: "heartbeat" }), 5));
          return { result: params.FunctionName === "QuillmarkEcho" ? "0" : `${params.FunctionName}-done` };
        },
      }));
      const controller = new AbortController();
      const pending = client.call("Sign", {}, how === "timeout" ? { mainThread: true, timeoutMs: 30 }
        : { mainThread: true, signal: controller.signal });
      if (how === "abort") setTimeout(() => controller.abort(), 20);
      await assert.rejects(pending, (error) => error.code === (how === "timeout" ? "TIMEOUT" : "ABORTED"), how);
      mode = "answer";
      const before = service.requests.length;
      assert.equal(await client.call("Next", {}, { mainThread: true }), "Next-done");
      assert.deepEqual(service.requests.slice(before).map((r) => r.params.FunctionName), ["QuillmarkEcho", "Next"]);
      // Once collected, nothing is left over.
      const after = service.requests.length;
      await client.call("Again", {}, { mainThread: true });
      assert.equal(service.requests.length, after + 1);
    }
  });

  test("two sessions of a page take turns on the main thread", async () => {
    const m = await freshModule();
    const order = [];
    let release;
    const handler = serviceHandler({
      onCall: async ({ params }) => {
        order.push(`${params.FunctionName} start`);
        if (params.FunctionName === "First") await new Promise((resolve) => { release = resolve; });
        order.push(`${params.FunctionName} end`);
        return { result: "ok" };
      },
    });
    const a = (await connected(m, handler)).client;
    const b = (await connected(m, handler)).client;
    const first = a.call("First", {}, { mainThread: true });
    await new Promise((resolve) => setTimeout(resolve, 10));
    const second = b.call("Second", {}, { mainThread: true });
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.deepEqual(order, ["First start"]);
    release();
    await Promise.all([first, second]);
    assert.deepEqual(order, ["First start", "First end", "Second start", "Second end"]);
  });
});

describe("reconnect", () => {
  // A service whose sessions the test ends (as a restart or an eviction
  // does) and whose listener it moves or stops.
  function restartable() {
    const state = { listening: ["https://127.0.0.1:54722/"], known: new Set(), effects: [] };
    const inner = () => serviceHandler({ listening: state.listening, onCall: ({ params }) => {
      if (!state.known.has(params.SessionId)) return { result: "61001" };
      state.effects.push(`${params.FunctionName} ${params.SessionId}`);
      if (params.FunctionName === "getQuillmarkValue") return { result: "stored" };
      if (params.FunctionName === "QuillmarkEcho") return { result: "0", ServerVersion: "1.3.23.1214" };
      return { result: JSON.stringify({ certificates: [], signature: "AA==", scheme: "ECDSA", hashAlgorithm: "SHA-256" }) };
    } });
    let handler = inner();
    state.restart = (listening = state.listening) => {
      state.known.clear();
      state.listening = listening;
      handler = inner();
    };
    const opened = (request) => {
      const answer = handler(request);
      if (answer.SessionID && answer.result === "0") state.known.add(answer.SessionID);
      return answer;
    };
    return { state, handler: opened };
  }

  test("a lost session: calls without effect are repeated in a new session, the others fail with SESSION_LOST", async () => {
    const cases = [
      // [name, call, repeated]
      ["getValue", (client) => client.getValue("Basket"), true],
      ["getCertificates", (client) => new CardSignOf(client).getCertificates(), true],
      ["idempotent call", (client) => client.call("Status", {}, { idempotent: true }), true],
      ["call", (client) => client.call("Pay"), false],
      ["sign", (client) => new CardSignOf(client).sign({ certificateId: "pkcs11:id=%01", data: "x" }), false],
      ["signCMS", (client) => new CardSignOf(client).signCMS({ certificateId: "pkcs11:id=%01", data: "x" }), false],
      ["authenticate", (client) => new CardSignOf(client).authenticate(CHALLENGE), false],
    ];
    for (const [name, run, repeated] of cases) {
      for (const how of ["restart in place", "restart on another port"]) {
        const m = await freshModule();
        CardSignOf = m.CardSign;
        const { state, handler } = restartable();
        const { client } = await connected(m, handler);
        state.restart(how === "restart in place" ? undefined : ["https://localhost:54922/"]);
        if (repeated) {
          await run(client);
          assert.deepEqual(state.effects.map((e) => e.split(" ")[1]), ["ABCD1234_SID"], `${name}, ${how}`);
        } else {
          await assert.rejects(run(client), (error) => error.code === "SESSION_LOST" && error.cause instanceof m.QuillmarkError,
            `${name}, ${how}`);
          assert.deepEqual(state.effects, [], `${name}, ${how}`);
        }
        // Either way the client holds the new session, at the listener that answers now.
        assert.deepEqual([client.sessionId, client.info.sessionId, client.url],
          ["ABCD1234_SID", "ABCD1234_SID", state.listening[0]], `${name}, ${how}`);
      }
    }
  });

  test("a service that is gone and not found again fails after one more search", async () => {
    const m = await freshModule();
    const { state, handler } = restartable();
    const { client, service } = await connected(m, handler);
    state.restart([]);
    const before = service.requests.length;
    await assert.rejects(client.getValue("Basket"), (error) =>
      error.code === "SERVICE_NOT_RUNNING" && error.tried.length === m.defaultListeners().length);
    // The request, the probe of its listener, then each listener once.
    assert.equal(service.requests.length - before, 2 + m.defaultListeners().length);
    assert.equal(client.connected, false);
  });

  test("a session taken up by its id is not replaced", async () => {
    const m = await freshModule();
    const { state, handler } = restartable();
    const first = (await connected(m, handler)).client;
    const service = fakeFetch(handler);
    const resumed = new m.QuillmarkClient({ fetch: service.fetch, permissions: fakePermissions("granted"),
      storage: null, locks: null });
    state.known.add("ABCD1234_SID");
    await resumed.connect({ sessionId: first.sessionId });
    state.restart();
    await assert.rejects(resumed.getValue("Basket"), (error) => error.code === "SESSION_UNKNOWN");
    assert.equal(resumed.connected, false);
  });
});

let CardSignOf;
const CHALLENGE = Buffer.alloc(32, 7).toString("base64");

describe("card functions", () => {
  test("time limits: the call's, else the client's mainThreadTimeoutMs, else 270 s", async () => {
    const m = await freshModule();
    const limits = [];
    const { client } = await connected(m, serviceHandler(), { mainThreadTimeoutMs: 1234 });
    const seen = { call: async (name, params, options) => { limits.push(options.timeoutMs); return "{}"; } };
    const withDefaults = new m.QuillmarkClient({ pathId: m.PATH_ID.CARD_SIGN });
    for (const [underneath, timeoutMs, expected] of [[client, undefined, 1234], [client, 50, 50],
      [withDefaults, undefined, m.CARD_CALL_TIMEOUT_MS]]) {
      const card = new m.CardSign(Object.assign(Object.create(underneath), seen));
      await card.getCertificates({ timeoutMs }).catch(() => {});
      assert.equal(limits.pop(), expected);
    }
    assert.equal(m.CARD_CALL_TIMEOUT_MS, 270000);
    // And the limit holds: a dialog that never closes ends in TIMEOUT.
    const heartbeat = () => new Promise((resolve) => setTimeout(() => resolve({ result: "heartbeat" }), 5));
    const { client: hanging } = await connected(m, serviceHandler({ onCall: heartbeat }),
      { mainThreadTimeoutMs: 40 });
    await assert.rejects(new m.CardSign(hanging).getCertificates(), (error) => error.code === "TIMEOUT");
  });

  test("what is refused before anything is sent", async () => {
    const m = await freshModule();
    const { client, service } = await connected(m, serviceHandler());
    const card = new m.CardSign(client);
    const before = service.requests.length;
    const cases = [
      [() => card.sign({ certificateId: "c", digest: new Uint8Array(32) }), /needs its hashAlgorithm/],
      [() => card.sign({ certificateId: "c", data: "x", digest: new Uint8Array(32), hashAlgorithm: "SHA-256" }), /either/],
      [() => card.authenticate(Buffer.alloc(31).toString("base64")), /at least 32 bytes/],
      [() => card.authenticate("not base64 at all!"), /at least 32 bytes/],
    ];
    for (const [run, message] of cases) {
      await assert.rejects(run(), (error) => error.code === "BAD_ARGUMENT" && message.test(error.message), String(message));
    }
    assert.equal(service.requests.length, before);
  });

  test("authenticate sends the challenge as a main-thread call and returns the token", async () => {
    const m = await freshModule();
    const token = { unverifiedCertificate: "MIIB", algorithm: "ES256", signature: "AAAA", format: "web-eid:1.0",
      appVersion: "https://quillmark.invalid/cardsign/1.1.0.0" };
    let answer = token;
    const { client, service } = await connected(m, serviceHandler({ onCall: () => ({ result: JSON.stringify(answer) }) }));
    const card = new m.CardSign(client);
    assert.deepEqual(await card.authenticate(CHALLENGE, { certificateId: "pkcs11:id=%02", pin: "1234" }), token);
    const sent = service.requests.at(-1);
    assert.deepEqual([sent.params.FunctionName, sent.params.Challenge, sent.params.CertificateId,
      sent.params.Pin_QuillmarkEncryptFlag, sent.params.QuillmarkMainThread],
    ["Authenticate", CHALLENGE, "pkcs11:id=%02", true, true]);
    assert.notEqual(sent.params.Pin, "1234");
    for (const broken of [{ ...token, format: "web-eid:2" }, { ...token, signature: undefined }]) {
      answer = broken;
      await assert.rejects(card.authenticate(CHALLENGE), (error) => error.code === "BAD_ANSWER");
    }
    answer = { error: { code: "PIN_INCORRECT", message: "wrong PIN", retriesLeft: 1 } };
    await assert.rejects(card.authenticate(CHALLENGE), (error) => error.code === "PIN_INCORRECT" && error.retriesLeft === 1);
  });
});

describe("describeError", () => {
  test("every code has its own plain text, in English and where a language lacks one", async () => {
    const m = await freshModule();
    const texts = new Set();
    for (const code of Object.values(m.ErrorCode)) {
      const text = m.describeError(new m.QuillmarkError(code, "technical"), { lang: "en" });
      assert.ok(text.length > 15 && !text.includes(code) && !text.includes("technical"), `${code}: ${text}`);
      texts.add(text);
      assert.equal(m.describeError(new m.QuillmarkError(code, "x"), { lang: "xx-YY" }), text, code);
    }
    assert.equal(texts.size, Object.keys(m.ErrorCode).length, "no two codes share a text");
  });

  test("texts that depend on the error, another language, and errors of other kinds", async () => {
    const m = await freshModule();
    const pin = (retriesLeft) => m.describeError(new m.QuillmarkError("PIN_INCORRECT", "", { retriesLeft }));
    assert.match(pin(1), /1 try is left/);
    assert.doesNotMatch(pin(undefined), /left/);
    const permission = (state) => m.describeError(new m.QuillmarkError("PERMISSION_DENIED", "", { permissionState: state }));
    assert.notEqual(permission("prompt"), permission("denied"));
    m.errorMessages.de = { BUSY: "Bitte warten." };
    assert.equal(m.describeError(new m.QuillmarkError("BUSY", ""), { lang: "de-AT" }), "Bitte warten.");
    assert.equal(m.describeError(new m.QuillmarkError("TIMEOUT", ""), { lang: "de" }),
      m.describeError(new m.QuillmarkError("TIMEOUT", "")));
    assert.equal(m.describeError(new TypeError("boom")), "Something went wrong: boom");
  });
});
