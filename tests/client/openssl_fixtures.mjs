// Keys, certificates and signatures made by openssl at test time, in a
// temporary folder removed when the test file ends.

import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

import { ecdsaDerToRaw } from "../../client/quillmark-verify.js";

const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmark-verify-"));
after(() => fs.rmSync(folder, { recursive: true, force: true }));

export const PSS = ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"];

export function openssl(...args) {
  return execFileSync("openssl", args, { cwd: folder, stdio: ["pipe", "pipe", "ignore"] });
}

export function writeFile(name, bytes) {
  fs.writeFileSync(path.join(folder, name), bytes);
}

/** A self-signed certificate with a fresh key; returns [certificate DER, key file]. */
export function certificate(name, keyArgs, subject = `/CN=${name}`) {
  openssl("req", "-x509", "-newkey", ...keyArgs, "-nodes", "-keyout", `${name}.key`, "-outform", "DER",
    "-out", `${name}.der`, "-days", "2", "-subj", subject, "-utf8");
  return [new Uint8Array(fs.readFileSync(path.join(folder, `${name}.der`))), `${name}.key`];
}

export function opensslSign(key, hash, data, ...options) {
  writeFile("data", data);
  return new Uint8Array(openssl("dgst", `-${hash.replace("-", "").toLowerCase()}`, "-sign", key, ...options, "data"));
}

/**
 * A token as the card signing adapter makes it: the signature over
 * hash(origin) || hash(challenge); ECDSA as r||s.
 */
export function makeAuthToken({ der, key, algorithm, origin, challenge, options = [] }) {
  const hash = { 256: "sha256", 384: "sha384", 512: "sha512" }[algorithm.slice(2)];
  const signed = Buffer.concat([createHash(hash).update(origin).digest(), createHash(hash).update(challenge).digest()]);
  let signature = opensslSign(key, `SHA-${algorithm.slice(2)}`, signed, ...options);
  if (algorithm.startsWith("ES")) signature = ecdsaDerToRaw(signature, algorithm === "ES256" ? 32 : 48);
  return {
    unverifiedCertificate: Buffer.from(der).toString("base64"), algorithm,
    signature: Buffer.from(signature).toString("base64"), format: "web-eid:1.0",
    appVersion: "https://quillmark.invalid/cardsign/1.1.0.0",
  };
}

