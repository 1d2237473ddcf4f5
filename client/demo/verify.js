// Signature checks for the demo page, with the browser's WebCrypto only: the
// public key is taken from the signing certificate (a little DER reading, just
// enough to find its SubjectPublicKeyInfo), ECDSA signatures are turned from
// DER into the r||s form WebCrypto expects. Pure functions; no state.

/** One DER element: its tag, where it begins and where its content lies. */
function element(bytes, offset) {
  if (offset + 2 > bytes.length) throw new Error("The certificate ends inside an element");
  const tag = bytes[offset];
  let length = bytes[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4 || start + count > bytes.length) throw new Error("Unsupported DER length");
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    start += count;
  }
  const end = start + length;
  if (end > bytes.length) throw new Error("A DER element runs past the end");
  return { tag, offset, start, end };
}

/** The elements inside a constructed element. */
function children(bytes, parent) {
  const list = [];
  for (let offset = parent.start; offset < parent.end;) {
    const child = element(bytes, offset);
    list.push(child);
    offset = child.end;
  }
  return list;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

const OID_RSA = "2a864886f70d010101";
const OID_EC = "2a8648ce3d0201";
const CURVES = { "2a8648ce3d030107": ["P-256", 32], "2b81040022": ["P-384", 48], "2b81040023": ["P-521", 66] };

/**
 * The public key of an X.509 certificate.
 * @param {Uint8Array} der
 * @returns {{spki: Uint8Array, keyType: "RSA"|"EC", namedCurve?: string, fieldSize?: number}}
 */
export function certificatePublicKey(der) {
  const certificate = element(der, 0);
  const tbs = children(der, certificate)[0];
  const fields = children(der, tbs);
  const first = fields[0].tag === 0xa0 ? 1 : 0; // the optional [0] version
  const spki = fields[first + 5];
  if (!spki || spki.tag !== 0x30) throw new Error("No public key in the certificate");
  const [algorithm] = children(der, spki);
  const [oid, parameters] = children(der, algorithm);
  const keyOid = hex(der.subarray(oid.start, oid.end));
  const info = der.slice(spki.offset, spki.end);
  if (keyOid === OID_RSA) return { spki: info, keyType: "RSA" };
  if (keyOid === OID_EC && parameters) {
    const curve = CURVES[hex(der.subarray(parameters.start, parameters.end))];
    if (curve) return { spki: info, keyType: "EC", namedCurve: curve[0], fieldSize: curve[1] };
  }
  throw new Error("The certificate's key type is not supported here");
}

/**
 * An ECDSA signature in DER (SEQUENCE of r and s) as r||s of the curve's size.
 * @param {Uint8Array} signature
 * @param {number} size bytes per number
 */
export function ecdsaDerToRaw(signature, size) {
  const sequence = element(signature, 0);
  const numbers = children(signature, sequence);
  if (sequence.tag !== 0x30 || numbers.length !== 2) throw new Error("Not a DER ECDSA signature");
  const raw = new Uint8Array(2 * size);
  numbers.forEach((number, index) => {
    let value = signature.subarray(number.start, number.end);
    while (value.length > size && value[0] === 0) value = value.subarray(1);
    if (value.length > size) throw new Error("An ECDSA number is too long for the curve");
    raw.set(value, (index + 1) * size - value.length);
  });
  return raw;
}

const HASH_BYTES = { "SHA-256": 32, "SHA-384": 48, "SHA-512": 64 };

/**
 * Checks a signature over data against a certificate's public key.
 * @param {{certificate: Uint8Array, data: Uint8Array, signature: Uint8Array,
 *          scheme: "RSA-PKCS1-v1_5"|"RSA-PSS"|"ECDSA", hashAlgorithm: "SHA-256"|"SHA-384"|"SHA-512"}} input
 *   RSA-PSS signatures are checked with a salt as long as the hash
 * @param {SubtleCrypto} [subtle]
 * @returns {Promise<boolean>}
 */
export async function verifySignature(input, subtle = globalThis.crypto.subtle) {
  const key = certificatePublicKey(input.certificate);
  const hash = input.hashAlgorithm;
  if (!HASH_BYTES[hash]) throw new Error(`Unsupported hash ${hash}`);
  if (input.scheme === "ECDSA") {
    if (key.keyType !== "EC") throw new Error("ECDSA needs an EC certificate");
    const publicKey = await subtle.importKey("spki", key.spki, { name: "ECDSA", namedCurve: key.namedCurve },
      false, ["verify"]);
    return subtle.verify({ name: "ECDSA", hash }, publicKey, ecdsaDerToRaw(input.signature, key.fieldSize), input.data);
  }
  if (key.keyType !== "RSA") throw new Error(`${input.scheme} needs an RSA certificate`);
  const name = input.scheme === "RSA-PSS" ? "RSA-PSS" : "RSASSA-PKCS1-v1_5";
  const publicKey = await subtle.importKey("spki", key.spki, { name, hash }, false, ["verify"]);
  return subtle.verify({ name, saltLength: HASH_BYTES[hash] }, publicKey, input.signature, input.data);
}
