// The client's checks in the page against what openssl makes at test time:
// certificate fields, signatures (RSA PKCS#1 v1.5, RSA-PSS, ECDSA on P-256
// and P-384) and Web eID authentication tokens.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  certificateInfo, ecdsaDerToRaw, verifyAuthToken, verifySignature,
} from "../../client/quillmark-verify.js";
import { PSS, certificate, makeAuthToken, openssl, opensslSign, writeFile } from "./openssl_fixtures.mjs";

const [rsa, rsaKey] = certificate("rsa", ["rsa:2048"], "/C=DE/O=Example Customers/CN=Alice, \"Ali\" Grüße");
const [ec, ecKey] = certificate("ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]);
const [ec384, ec384Key] = certificate("ec384", ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"]);
const data = new TextEncoder().encode("Pay 12.50 EUR to Shop Test\n");
const other = new TextEncoder().encode("Pay 99.50 EUR to Shop Test\n");

describe("certificateInfo", () => {
  test("reads what openssl reads", () => {
    writeFile("rsa.der", rsa);
    const field = (name) => openssl("x509", "-inform", "DER", "-in", "rsa.der", "-noout", name, "-nameopt", "RFC2253")
      .toString("utf8").trim().replace(/^[^=]+=/, "");
    const info = certificateInfo(rsa);
    assert.equal(info.subject, "CN=Alice\\, \\\"Ali\\\" Grüße,O=Example Customers,C=DE");
    assert.equal(info.issuer, info.subject);
    assert.equal(info.serial, field("-serial"));
    assert.equal(Date.parse(info.notAfter), Date.parse(field("-enddate")));
    assert.equal(info.keyType, "RSA");
    assert.deepEqual([certificateInfo(ec).namedCurve, certificateInfo(ec384).namedCurve], ["P-256", "P-384"]);
  });

  test("refuses what is no certificate", () => {
    for (const bytes of [new Uint8Array([]), new Uint8Array([0x30, 0x05, 0x02]), data, rsa.subarray(0, 100)]) {
      assert.throws(() => certificateInfo(bytes), Error);
    }
  });
});

describe("verifySignature", () => {
  test("accepts openssl's signatures and refuses them over other data", async () => {
    const cases = [
      [rsa, rsaKey, "RSA-PKCS1-v1_5", "SHA-256", []],
      [rsa, rsaKey, "RSA-PKCS1-v1_5", "SHA-512", []],
      [rsa, rsaKey, "RSA-PSS", "SHA-256", PSS],
      [rsa, rsaKey, "RSA-PSS", "SHA-384", PSS],
      [ec, ecKey, "ECDSA", "SHA-256", []],
      [ec384, ec384Key, "ECDSA", "SHA-384", []],
    ];
    for (const [cert, key, scheme, hashAlgorithm, options] of cases) {
      const signature = opensslSign(key, hashAlgorithm, data, ...options);
      const name = `${scheme} ${hashAlgorithm}`;
      assert.equal(await verifySignature(cert, data, signature, { scheme, hashAlgorithm }), true, name);
      assert.equal(await verifySignature(cert, other, signature, { scheme, hashAlgorithm }), false, `${name} tampered`);
      const flipped = signature.slice();
      flipped[flipped.length - 1] ^= 1;
      assert.equal(await verifySignature(cert, data, flipped, { scheme, hashAlgorithm }), false, `${name} flipped`);
    }
  });

  test("defaults: the key's usual scheme, SHA-256, text as UTF-8, ECDSA also as r||s", async () => {
    const text = "Grüße ✓";
    const rsaSignature = opensslSign(rsaKey, "SHA-256", text);
    assert.equal(await verifySignature(rsa, text, rsaSignature), true);
    const ecSignature = opensslSign(ecKey, "SHA-256", text);
    assert.equal(await verifySignature(ec, text, ecSignature), true);
    assert.equal(await verifySignature(ec, text, ecdsaDerToRaw(ecSignature, 32)), true);
  });

  test("a key and scheme that do not fit, or an unknown hash, is an error, not a false", async () => {
    const signature = opensslSign(ecKey, "SHA-256", data);
    await assert.rejects(verifySignature(ec, data, signature, { scheme: "RSA-PSS" }), /needs an RSA certificate/);
    await assert.rejects(verifySignature(rsa, data, signature, { scheme: "ECDSA" }), /needs an EC certificate/);
    await assert.rejects(verifySignature(rsa, data, signature, { hashAlgorithm: "SHA-1" }), /Unsupported hash/);
  });

  test("ECDSA numbers with and without a leading zero fill r||s", () => {
    // SEQUENCE { INTEGER 00 ff..(32), INTEGER 01 }
    const r = [0x02, 0x21, 0x00, ...new Array(32).fill(0xff)];
    const der = new Uint8Array([0x30, r.length + 3, ...r, 0x02, 0x01, 0x01]);
    const raw = ecdsaDerToRaw(der, 32);
    assert.deepEqual([raw.length, raw[0], raw[31], raw[32], raw[63]], [64, 0xff, 0xff, 0x00, 0x01]);
    assert.throws(() => ecdsaDerToRaw(new Uint8Array([0x30, 0x03, 0x02, 0x01, 0x01]), 32), /Not a DER/);
  });
});

describe("verifyAuthToken", () => {
  const origin = "https://shop.test";
  const challenge = Buffer.from("0123456789abcdef0123456789abcdef").toString("base64");

  test("accepts a token for its origin and challenge only", async () => {
    const cases = [[ec, ecKey, "ES256", []], [ec384, ec384Key, "ES384", []], [rsa, rsaKey, "RS256", []],
      [rsa, rsaKey, "PS256", PSS]];
    for (const [der, key, algorithm, options] of cases) {
      const token = makeAuthToken({ der, key, algorithm, origin, challenge, options });
      const checked = await verifyAuthToken(token, { origin, challenge });
      assert.equal(checked.valid, true, algorithm);
      assert.equal(checked.certificate.subject, certificateInfo(der).subject);
      for (const [where, wrong] of [["origin", { origin: "https://evil.test", challenge }],
        ["challenge", { origin, challenge: Buffer.from("x".repeat(32)).toString("base64") }]]) {
        assert.equal((await verifyAuthToken(token, wrong)).valid, false, `${algorithm} other ${where}`);
      }
    }
  });

  test("a malformed token is an error", async () => {
    const token = makeAuthToken({ der: ec, key: ecKey, algorithm: "ES256", origin, challenge });
    const cases = [[{ ...token, format: "web-eid:2" }, /format/], [{ ...token, algorithm: "HS256" }, /algorithm/],
      [{ ...token, unverifiedCertificate: "%%" }, /Base64/], [{ ...token, unverifiedCertificate: "AAAA" }, /DER/]];
    for (const [bad, message] of cases) await assert.rejects(verifyAuthToken(bad, { origin, challenge }), message);
  });
});
