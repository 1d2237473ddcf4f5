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
export function certificateInfo(certificateDer: Uint8Array | ArrayBuffer): CertificateInfo;
/**
 * An ECDSA signature in DER (SEQUENCE of r and s) as r||s of the curve's size.
 * @param {Uint8Array} signature
 * @param {number} size bytes per number
 * @returns {Uint8Array}
 */
export function ecdsaDerToRaw(signature: Uint8Array, size: number): Uint8Array;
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
export function verifySignature(certificateDer: Uint8Array | ArrayBuffer, data: Uint8Array | ArrayBuffer | string, signature: Uint8Array | ArrayBuffer, options?: {
    scheme?: "RSA-PKCS1-v1_5" | "RSA-PSS" | "ECDSA";
    hashAlgorithm?: "SHA-256" | "SHA-384" | "SHA-512";
    subtle?: SubtleCrypto;
}): Promise<boolean>;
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
export function verifyAuthToken(token: {
    unverifiedCertificate: string;
    algorithm: string;
    signature: string;
    format: string;
}, { origin, challenge, subtle }: {
    origin: string;
    challenge: string;
    subtle?: SubtleCrypto;
}): Promise<{
    valid: boolean;
    certificate: CertificateInfo;
    der: Uint8Array;
}>;
/**
 * What an X.509 certificate says, read from its DER.
 */
export type CertificateInfo = {
    /**
     * RFC 4514 text, e.g. "CN=Alice Example,O=Example Customers"
     */
    subject: string;
    /**
     * RFC 4514 text
     */
    issuer: string;
    /**
     * upper-case hexadecimal
     */
    serial: string;
    /**
     * ISO 8601 UTC, e.g. "2026-12-16T10:05:07Z"
     */
    notBefore: string;
    /**
     * ISO 8601 UTC
     */
    notAfter: string;
    keyType: "RSA" | "EC";
    /**
     * "P-256", "P-384" or "P-521", for EC keys
     */
    namedCurve?: string | undefined;
    /**
     * the SubjectPublicKeyInfo's DER, for WebCrypto's importKey("spki")
     */
    spki: Uint8Array;
};
