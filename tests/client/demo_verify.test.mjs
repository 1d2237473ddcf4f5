// The demo page's signature check against signatures made by openssl: RSA
// PKCS#1 v1.5, RSA-PSS and ECDSA (DER), over the keys of real certificates.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import { certificatePublicKey, ecdsaDerToRaw, verifySignature } from "../../client/demo/verify.js";

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmark-verify-"));
after(() => fs.rmSync(folder, { recursive: true, force: true }));

function openssl(...args) {
  return execFileSync("openssl", args, { cwd: folder, stdio: ["pipe", "pipe", "ignore"] });
}

/** A self-signed certificate with a fresh key; returns [certificate DER, key file]. */
function certificate(name, keyArgs) {
  openssl("req", "-x509", "-newkey", ...keyArgs, "-nodes", "-keyout", `${name}.key`, "-outform", "DER",
    "-out", `${name}.der`, "-days", "2", "-subj", `/CN=${name}`);
  return [new Uint8Array(fs.readFileSync(path.join(folder, `${name}.der`))), `${name}.key`];
}

function opensslSign(key, hash, data, ...options) {
  fs.writeFileSync(path.join(folder, "data"), data);
  return new Uint8Array(openssl("dgst", `-${hash.replace("-", "").toLowerCase()}`, "-sign", key, ...options, "data"));
}

describe("demo signature check", () => {
  const [rsa, rsaKey] = certificate("rsa", ["rsa:2048"]);
  const [ec, ecKey] = certificate("ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]);
  const [ec384, ec384Key] = certificate("ec384", ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"]);
  const pss = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"];
  const data = new TextEncoder().encode("Pay 12.50 EUR to Shop Test\n");

  test("finds the key type of each certificate", () => {
    assert.equal(certificatePublicKey(rsa).keyType, "RSA");
    assert.deepEqual([certificatePublicKey(ec).namedCurve, certificatePublicKey(ec384).fieldSize], ["P-256", 48]);
  });

  test("accepts openssl's signatures and refuses them over other data", async () => {
    const cases = [
      [rsa, rsaKey, "RSA-PKCS1-v1_5", "SHA-256", []],
      [rsa, rsaKey, "RSA-PKCS1-v1_5", "SHA-512", []],
      [rsa, rsaKey, "RSA-PSS", "SHA-256", pss],
      [ec, ecKey, "ECDSA", "SHA-256", []],
      [ec384, ec384Key, "ECDSA", "SHA-384", []],
    ];
    for (const [cert, key, scheme, hashAlgorithm, options] of cases) {
      const signature = opensslSign(key, hashAlgorithm, data, ...options);
      const input = { certificate: cert, data, signature, scheme, hashAlgorithm };
      assert.equal(await verifySignature(input), true, `${scheme} ${hashAlgorithm}`);
      const other = new TextEncoder().encode("Pay 99.50 EUR to Shop Test\n");
      assert.equal(await verifySignature({ ...input, data: other }), false, `${scheme} ${hashAlgorithm} tampered`);
    }
  });

  test("ECDSA numbers with and without a leading zero fill r||s", () => {
    // SEQUENCE { INTEGER 00 ff..(32), INTEGER 01 }
    const r = [0x02, 0x21, 0x00, ...new Array(32).fill(0xff)];
    const der = new Uint8Array([0x30, r.length + 3, ...r, 0x02, 0x01, 0x01]);
    const raw = ecdsaDerToRaw(der, 32);
    assert.deepEqual([raw.length, raw[0], raw[31], raw[32], raw[63]], [64, 0xff, 0xff, 0x00, 0x01]);
    assert.throws(() => ecdsaDerToRaw(new Uint8Array([0x30, 0x03, 0x02, 0x01, 0x01]), 32), /Not a DER/);
  });

  test("a key type and scheme that do not match is an error, not a false", async () => {
    const signature = opensslSign(ecKey, "SHA-256", data);
    await assert.rejects(verifySignature({ certificate: ec, data, signature, scheme: "RSA-PSS", hashAlgorithm: "SHA-256" }),
      /needs an RSA certificate/);
  });
});
