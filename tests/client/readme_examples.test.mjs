// The README's page examples: each one the README shows must be the file in
// client/examples/ word for word, and each file runs against a stand-in of
// the service whose card signs with keys openssl made, so an example that no
// longer fits the client fails here.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";

import { REFUSED, fakeFetch, serviceHandler } from "./fake_service.mjs";
import { certificate, makeAuthToken, opensslSign } from "./openssl_fixtures.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const readme = fs.readFileSync(path.join(source, "README.md"), "utf8");
const ORIGIN = "https://shop.test";

// A page's globals as the examples use them.
globalThis.navigator = { language: "en-GB" };
globalThis.location = { origin: ORIGIN, hostname: "shop.test" };

test("the README shows every example file as it is", () => {
  const shown = [...readme.matchAll(/<!-- (client\/examples\/[\w.-]+) -->\n```js\n([\s\S]*?)```\n/g)];
  const files = fs.readdirSync(path.join(source, "client/examples")).map((name) => `client/examples/${name}`);
  assert.deepEqual(shown.map((m) => m[1]).sort(), files.sort());
  for (const [, file, code] of shown) assert.equal(code, fs.readFileSync(path.join(source, file), "utf8"), file);
});

describe("the examples run", () => {
  const [der, key] = certificate("example", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "/CN=Alice Example");
  let up = true;
  let tamper = false;
  const card = serviceHandler({
    onCall: ({ params }) => {
      const answers = {
        GetCertificates: () => ({ certificates: [{ id: "pkcs11:id=%02", label: "Alice", keyType: "EC",
          certificate: Buffer.from(der).toString("base64") }] }),
        Sign: () => {
          const data = Buffer.from(tamper ? "other" : params.Data, tamper ? "utf8" : "base64");
          return { signature: Buffer.from(opensslSign(key, "SHA-256", data)).toString("base64"), scheme: "ECDSA",
            hashAlgorithm: params.HashAlgorithm };
        },
        Authenticate: () => makeAuthToken({ der, key, algorithm: "ES256", origin: ORIGIN, challenge: params.Challenge }),
      };
      const answer = answers[params.FunctionName];
      return { result: answer ? JSON.stringify(answer()) : "" };
    },
  });
  const service = fakeFetch((request) => (up ? card(request) : REFUSED));
  globalThis.fetch = service.fetch;

  const run = async (call) => {
    const shown = [];
    const value = await call((message) => shown.push(message));
    return { shown, value };
  };

  test("sign.js signs, checks and closes; says what failed in plain words", async () => {
    const { signWithCard } = await import("../../client/examples/sign.js");
    const signed = await run((show) => signWithCard("I agree to pay 12.50 EUR", show));
    assert.equal(signed.shown[0], "Card signing adapter 2.1.0.5 at https://127.0.0.1:54722/");
    assert.match(signed.shown[1], /^ECDSA with SHA-256: [A-Za-z0-9+/=]+ \(checks out\)$/);
    assert.equal(service.requests.at(-1).params.FunctionName, "QuillmarkClose");
    tamper = true;
    assert.match((await run((show) => signWithCard("x", show))).shown[1], /does NOT check out/);
    tamper = false;
    up = false;
    const failed = await run((show) => signWithCard("x", show));
    up = true;
    assert.deepEqual(failed.shown, [
      "VALTHERONQuillmark does not answer on this computer. It is not installed, not running, or this browser does " +
      "not trust its certificate."]);
  });

  test("login.js hands on a token that checks out for this origin", async () => {
    const { logInWithCard } = await import("../../client/examples/login.js");
    const challenge = Buffer.alloc(32, 9).toString("base64");
    const { shown, value } = await run((show) => logInWithCard(challenge, show));
    assert.deepEqual(shown, ["Hello CN=Alice Example"]);
    assert.equal(value.format, "web-eid:1.0");
    assert.equal(service.requests.findLast((r) => r.params.FunctionName === "Authenticate").params.Challenge, challenge);
  });
});
