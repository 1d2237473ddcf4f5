// A stand-in for the service's listeners, as a page's fetch sees them, for
// the unit tests of the client. It checks that every request is one a public
// page may send to loopback without a preflight, decodes its Parameter, and
// answers through a handler the test gives, or fails like the browser does.

import assert from "node:assert/strict";

/**
 * The module under test, loaded afresh so that its listener memory and its
 * main-thread queue start empty for each test.
 */
let generation = 0;
export async function freshModule() {
  generation += 1;
  return import(`../../client/quillmark.js?fresh=${generation}`);
}

export function encodeAnswer(fields) {
  const encoded = Object.entries(fields).map(
    ([key, value]) => `"${key}": "${Buffer.from(String(value), "utf8").toString("base64")}"`);
  return `{${encoded.join(", ")}}`;
}

/** What the handler returns to make the fetch fail as the browser does. */
export const REFUSED = Symbol("refused");
/** What the handler returns to make the request hang until it is aborted. */
export const HANG = Symbol("hang");

/**
 * @param {(request: {url: string, params: Record<string, any>, json: string}) =>
 *          Record<string, string>|typeof REFUSED|typeof HANG|Promise<any>} handler
 */
export function fakeFetch(handler) {
  const requests = [];
  const fetch = async (url, init) => {
    assert.equal(init.method, "POST");
    assert.equal(init.mode, "cors");
    assert.equal(init.headers, undefined, "a custom header would cost a preflight");
    assert.equal(init.targetAddressSpace, "loopback");
    assert.ok(init.body instanceof URLSearchParams, "the body must be a form");
    assert.deepEqual([...init.body.keys()], ["Parameter"]);
    const json = Buffer.from(init.body.get("Parameter"), "base64").toString("utf8");
    const request = { url, json, params: JSON.parse(json) };
    requests.push(request);
    const outcome = await handler(request);
    if (outcome === HANG) {
      return new Promise((_, reject) => {
        const fail = () => reject(new DOMException("aborted", "AbortError"));
        if (init.signal.aborted) fail();
        init.signal.addEventListener("abort", fail, { once: true });
      });
    }
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    if (outcome === REFUSED) throw new TypeError("Failed to fetch");
    const body = encodeAnswer(outcome);
    return { status: 200, text: async () => body };
  };
  return { fetch, requests };
}

/** A permissions object whose loopback-network state the test sets. */
export function fakePermissions(initial) {
  const permissions = {
    state: initial,
    async query(descriptor) {
      assert.equal(descriptor.name, "loopback-network");
      return { state: permissions.state };
    },
  };
  return permissions;
}

/** An in-memory Storage. */
export function memoryStorage() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

/**
 * The answers of a service with one adapter that echoes its FunctionName.
 * The sessions it opens are ABCD1234_SID, ABCD1235_SID and so on.
 */
export function serviceHandler({ listening = ["https://127.0.0.1:54722/"], onCall } = {}) {
  let opened = 0;
  return (request) => {
    if (!listening.includes(request.url)) return REFUSED;
    const p = request.params;
    if (p.FunctionName === "QuillmarkClose" && !p.SessionId) return { SessionID: "PROBE001_SID" };
    if (p.FunctionName === "QuillmarkEcho" && !p.SessionId) {
      opened += 1;
      return { SessionID: `ABCD${1233 + opened}_SID`, ServerVersion: "1.3.23.1214", LibVersion: "2.1.0.5", result: "0" };
    }
    if (onCall) return onCall(request);
    return { result: `${p.FunctionName}-done` };
  };
}
