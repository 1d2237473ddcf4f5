// Checks in the page of what the card signing adapter made, with the
// browser's WebCrypto only: the fields of an X.509 certificate (a little DER
// reading, enough for names, validity and the SubjectPublicKeyInfo), a
// signature against a certificate's key (ECDSA signatures turned from DER into
// the r||s form WebCrypto expects), and a Web eID authentication token.
// Pure functions without state; a page's server must still check the
// certificate's chain and the token itself, since a page can be changed by
// whoever controls it.

/** One DER element: its tag, where it begins and where its content lies. */
function element(bytes, offset) {
  if (offset + 2 > bytes.length) throw new Error("The DER data ends inside an element");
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
// Attribute types of names, by the hexadecimal of their OID.
const NAME_TYPES = {
  "550403": "CN", "550405": "serialNumber", "550406": "C", "550407": "L", "550408": "ST", "55040a": "O",
  "55040b": "OU", "55040c": "title", "55042a": "givenName", "550404": "SN", "2a864886f70d010901": "emailAddress",
  "0992268993f22c640119": "DC", "0992268993f22c640101": "UID",
};

/** The dotted form of an OID's content bytes. */
function dottedOid(bytes) {
  const parts = [];
  let value = 0;
  for (const byte of bytes) {
    value = value * 128 + (byte & 0x7f);
    if (!(byte & 0x80)) {
      if (parts.length === 0) parts.push(value < 80 ? Math.floor(value / 40) : 2, value < 80 ? value % 40 : value - 80);
      else parts.push(value);
      value = 0;
    }
  }
  return parts.join(".");
}

const utf8 = new TextDecoder("utf-8");
const latin1 = new TextDecoder("latin1");

/** A string of a name (UTF8String, PrintableString, IA5String, BMPString, TeletexString). */
function nameValue(bytes, value) {
  const content = bytes.subarray(value.start, value.end);
  if (value.tag === 0x1e) {
    let text = "";
    for (let i = 0; i + 1 < content.length; i += 2) text += String.fromCharCode(content[i] * 256 + content[i + 1]);
    return text;
  }
  return value.tag === 0x14 ? latin1.decode(content) : utf8.decode(content);
}

/** A Name as RFC 4514 text: the last RDN first, special characters escaped. */
function nameText(bytes, name) {
  const escape = (text) => text.replace(/([,+"\\<>;=])/g, "\\$1").replace(/^([ #])/, "\\$1").replace(/ $/, "\\ ");
  return children(bytes, name).reverse().map((rdn) => children(bytes, rdn).map((pair) => {
    const [oid, value] = children(bytes, pair);
    const oidBytes = bytes.subarray(oid.start, oid.end);
    const type = NAME_TYPES[hex(oidBytes)] ?? dottedOid(oidBytes);
    return `${type}=${escape(nameValue(bytes, value))}`;
  }).join("+")).join(",");
}

/** A UTCTime or GeneralizedTime as an ISO 8601 text in UTC. */
function timeText(bytes, time) {
  const text = latin1.decode(bytes.subarray(time.start, time.end));
  const match = /^(\d{2}|\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(text);
  if (!match) throw new Error(`Unsupported certificate time ${text}`);
  let year = match[1];
  if (time.tag === 0x17) year = `${Number(year) < 50 ? "20" : "19"}${year}`;
  return `${year}-${match[2]}-${match[3]}T${match[4]}:${match[5]}:${match[6]}Z`;
}

/**
 * What an X.509 certificate says, read from its DER.
 * @typedef {object} CertificateInfo
 * @property {string} subject RFC 4514 text, e.g. "CN=Alice Example,O=Example Customers"
 * @property {string} issuer RFC 4514 text
 * @property {string} serial upper-case hexadecimal
 * @property {string} notBefore ISO 8601 UTC, e.g. "2026-12-16T10:05:07Z"
 * @property {string} notAfter ISO 8601 UTC
 * @property {"RSA"|"EC"} keyType
 * @property {string} [namedCurve] "P-256", "P-384" or "P-521", for EC keys
 * @property {Uint8Array} spki the SubjectPublicKeyInfo's DER, for WebCrypto's importKey("spki")
 */

/**
 * Reads an X.509 certificate's names, serial, validity and public key.
 * Throws an Error for DER it cannot read and for keys other than RSA and
 * EC on P-256, P-384 and P-521.
 * @param {Uint8Array|ArrayBuffer} certificateDer
 * @returns {CertificateInfo}
 */
export function certificateInfo(certificateDer) {
  const der = certificateDer instanceof Uint8Array ? certificateDer : new Uint8Array(certificateDer);
  const certificate = element(der, 0);
  if (certificate.tag !== 0x30) throw new Error("Not a DER certificate");
  const tbs = children(der, certificate)[0];
  if (!tbs || tbs.tag !== 0x30) throw new Error("Not a DER certificate");
  const fields = children(der, tbs);
  const first = fields[0]?.tag === 0xa0 ? 1 : 0; // the optional [0] version
  const [serial, , issuer, validity, subject, spki] = fields.slice(first);
  if (!spki || spki.tag !== 0x30 || serial.tag !== 0x02) throw new Error("Not a DER certificate");
  let serialBytes = der.subarray(serial.start, serial.end);
  while (serialBytes.length > 1 && serialBytes[0] === 0) serialBytes = serialBytes.subarray(1);
  const [notBefore, notAfter] = children(der, validity);
  const [algorithm] = children(der, spki);
  const [oid, parameters] = children(der, algorithm);
  const keyOid = hex(der.subarray(oid.start, oid.end));
  const info = {
    subject: nameText(der, subject),
    issuer: nameText(der, issuer),
    serial: hex(serialBytes).toUpperCase(),
    notBefore: timeText(der, notBefore),
    notAfter: timeText(der, notAfter),
    spki: der.slice(spki.offset, spki.end),
  };
  if (keyOid === OID_RSA) return { ...info, keyType: "RSA" };
  if (keyOid === OID_EC && parameters) {
    const curve = CURVES[hex(der.subarray(parameters.start, parameters.end))];
    if (curve) return { ...info, keyType: "EC", namedCurve: curve[0] };
  }
  throw new Error("The certificate's key type is not supported here");
}

const FIELD_BYTES = { "P-256": 32, "P-384": 48, "P-521": 66 };

/**
 * An ECDSA signature in DER (SEQUENCE of r and s) as r||s of the curve's size.
 * @param {Uint8Array} signature
 * @param {number} size bytes per number
 * @returns {Uint8Array}
 */
export function ecdsaDerToRaw(signature, size) {
  const sequence = element(signature, 0);
  if (sequence.tag !== 0x30 || sequence.end !== signature.length) throw new Error("Not a DER ECDSA signature");
  const numbers = children(signature, sequence);
  if (numbers.length !== 2 || numbers.some((n) => n.tag !== 0x02)) throw new Error("Not a DER ECDSA signature");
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

/** The bytes of data: text as UTF-8. */
function bytesOf(data) {
  if (typeof data === "string") return new TextEncoder().encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new Error("Expected text, a Uint8Array or an ArrayBuffer");
}

/**
 * Checks a signature over data against a certificate's public key: true when
 * it matches, false when not; an Error when the certificate, the scheme or
 * the hash cannot be used.
 * @param {Uint8Array|ArrayBuffer} certificateDer
 * @param {Uint8Array|ArrayBuffer|string} data what was signed (text as UTF-8)
 * @param {Uint8Array|ArrayBuffer} signature RSA as is; ECDSA in DER (as Sign answers) or r||s
 * @param {{scheme?: "RSA-PKCS1-v1_5"|"RSA-PSS"|"ECDSA", hashAlgorithm?: "SHA-256"|"SHA-384"|"SHA-512",
 *          subtle?: SubtleCrypto}} [options]
 *   scheme: by default RSA-PKCS1-v1_5 for RSA keys and ECDSA for EC keys; hashAlgorithm: SHA-256 by default;
 *   RSA-PSS signatures are checked with a salt as long as the hash, as the card signing adapter makes them
 * @returns {Promise<boolean>}
 */
export async function verifySignature(certificateDer, data, signature, options = {}) {
  const subtle = options.subtle ?? globalThis.crypto.subtle;
  const key = certificateInfo(certificateDer);
  const hash = options.hashAlgorithm ?? "SHA-256";
  const scheme = options.scheme ?? (key.keyType === "EC" ? "ECDSA" : "RSA-PKCS1-v1_5");
  if (!HASH_BYTES[hash]) throw new Error(`Unsupported hash ${hash}`);
  let bytes = bytesOf(signature);
  if (scheme === "ECDSA") {
    if (key.keyType !== "EC") throw new Error("ECDSA needs an EC certificate");
    const size = FIELD_BYTES[/** @type {string} */ (key.namedCurve)];
    // r||s has exactly twice the field's size; DER never has, in practice.
    if (bytes.length !== 2 * size) {
      try {
        bytes = ecdsaDerToRaw(bytes, size);
      } catch {
        return false;
      }
    }
    const publicKey = await subtle.importKey("spki", key.spki, { name: "ECDSA", namedCurve: key.namedCurve },
      false, ["verify"]);
    return subtle.verify({ name: "ECDSA", hash }, publicKey, bytes, bytesOf(data));
  }
  if (scheme !== "RSA-PSS" && scheme !== "RSA-PKCS1-v1_5") throw new Error(`Unsupported scheme ${scheme}`);
  if (key.keyType !== "RSA") throw new Error(`${scheme} needs an RSA certificate`);
  const name = scheme === "RSA-PSS" ? "RSA-PSS" : "RSASSA-PKCS1-v1_5";
  const publicKey = await subtle.importKey("spki", key.spki, { name, hash }, false, ["verify"]);
  return subtle.verify({ name, saltLength: HASH_BYTES[hash] }, publicKey, bytes, bytesOf(data));
}

// The token algorithms: scheme and hash.
const TOKEN_ALGORITHMS = {
  ES256: ["ECDSA", "SHA-256"], ES384: ["ECDSA", "SHA-384"], ES512: ["ECDSA", "SHA-512"],
  RS256: ["RSA-PKCS1-v1_5", "SHA-256"], RS384: ["RSA-PKCS1-v1_5", "SHA-384"], RS512: ["RSA-PKCS1-v1_5", "SHA-512"],
  PS256: ["RSA-PSS", "SHA-256"], PS384: ["RSA-PSS", "SHA-384"], PS512: ["RSA-PSS", "SHA-512"],
};

function base64Bytes(text, what) {
  try {
    const binary = atob(text);
    return Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
  } catch {
    throw new Error(`The token's ${what} is not Base64`);
  }
}

/**
 * Checks a Web eID authentication token (format "web-eid:1.0", as
 * CardSign.authenticate() returns it) for this origin and challenge: its
 * signature over hash(origin) || hash(challenge) against the key of its
 * certificate. Says nothing about whom to trust: the server checks the
 * certificate's chain, validity and revocation.
 * @param {{unverifiedCertificate: string, algorithm: string, signature: string, format: string}} token
 * @param {{origin: string, challenge: string, subtle?: SubtleCrypto}} expected
 *   origin: the page's origin (location.origin); challenge: the nonce text the server sent
 * @returns {Promise<{valid: boolean, certificate: CertificateInfo, der: Uint8Array}>} the signer's certificate
 * @throws {Error} for a token that is malformed or of an unknown format or algorithm
 */
export async function verifyAuthToken(token, { origin, challenge, subtle = globalThis.crypto.subtle }) {
  if (token?.format !== "web-eid:1.0") throw new Error(`Unknown token format ${JSON.stringify(token?.format)}`);
  const algorithm = TOKEN_ALGORITHMS[token.algorithm];
  if (!algorithm) throw new Error(`Unknown token algorithm ${JSON.stringify(token.algorithm)}`);
  if (typeof origin !== "string" || typeof challenge !== "string") throw new Error("Give origin and challenge as text");
  const der = base64Bytes(token.unverifiedCertificate, "certificate");
  const signature = base64Bytes(token.signature, "signature");
  const certificate = certificateInfo(der);
  const [scheme, hashAlgorithm] = algorithm;
  const encoder = new TextEncoder();
  const originHash = new Uint8Array(await subtle.digest(hashAlgorithm, encoder.encode(origin)));
  const challengeHash = new Uint8Array(await subtle.digest(hashAlgorithm, encoder.encode(challenge)));
  const signed = new Uint8Array(originHash.length + challengeHash.length);
  signed.set(originHash);
  signed.set(challengeHash, originHash.length);
  const valid = await verifySignature(der, signed, signature, { scheme, hashAlgorithm, subtle });
  return { valid, certificate, der };
}
