// A page's use of the client as TypeScript sees it through the package's
// exports: it must type-check against the committed declarations, and the
// lines marked @ts-expect-error must stay errors.

import {
  CardSign, ErrorCode, QuillmarkClient, QuillmarkError, bytesToBase64, describeError, errorMessages,
  type AuthToken, type ConnectionInfo,
} from "valtheron-quillmark-client";
import { certificateInfo, verifyAuthToken, verifySignature } from "valtheron-quillmark-client/verify";

export async function signAndCheck(text: string): Promise<string> {
  const card = await CardSign.connect({ minServerVersion: "1.3.0.0", mainThreadTimeoutMs: 60000 });
  const info: ConnectionInfo | null = card.info;
  const version: string | undefined = info?.libVersion;
  const [certificate] = await card.getCertificates();
  const signed = await card.sign({ certificateId: certificate.id, data: text, hashAlgorithm: "SHA-384" });
  const valid: boolean = await verifySignature(certificate.der, text, signed.signature,
    { scheme: "ECDSA", hashAlgorithm: "SHA-384" });
  // @ts-expect-error: the scheme is one of three names
  await card.sign({ certificateId: certificate.id, data: text, scheme: "DSA" });
  const subject: string = certificateInfo(certificate.der).subject;
  await card.client.close();
  return `${version} ${subject} ${valid} ${bytesToBase64(signed.signature)}`;
}

export async function logIn(card: CardSign, challenge: string): Promise<boolean> {
  const token: AuthToken = await card.authenticate(challenge, { timeoutMs: 120000 });
  const checked = await verifyAuthToken(token, { origin: "https://shop.example", challenge });
  return checked.valid && checked.certificate.keyType !== "RSA";
}

export async function raw(): Promise<string> {
  const client = new QuillmarkClient({ pathId: "A41C7E90D3B2456F8E1A0C9D7B3F6E21", callTimeoutMs: 5000 });
  const found: ConnectionInfo = await client.connect();
  try {
    return await client.call("GetCertificates", { Verbose: true }, { mainThread: true, idempotent: true });
  } catch (error) {
    if (error instanceof QuillmarkError && error.code === ErrorCode.SESSION_LOST) return found.url;
    errorMessages.de = { BUSY: "Bitte warten." };
    return describeError(error, { lang: "de" });
  }
}
