// Signs a text with the user's card and checks the signature in the page.
import { CardSign, bytesToBase64, describeError } from "../quillmark.js";
import { verifySignature } from "../quillmark-verify.js";

/**
 * Call it from a click: the browser may ask the user first.
 * @param {string} text
 * @param {(message: string) => void} show
 */
export async function signWithCard(text, show) {
  let card;
  try {
    card = await CardSign.connect({ minServerVersion: "1.3.0.0" });
    show(`Card signing adapter ${card.info.libVersion} at ${card.info.url}`);
    const [certificate] = await card.getCertificates();
    if (!certificate) return show("No certificate with a key on the present cards.");
    // signature is a Uint8Array; ECDSA signatures come in DER.
    const { signature, scheme, hashAlgorithm } = await card.sign({ certificateId: certificate.id, data: text });
    const valid = await verifySignature(certificate.der, text, signature, { scheme, hashAlgorithm });
    show(`${scheme} with ${hashAlgorithm}: ${bytesToBase64(signature)} ` +
      `(${valid ? "checks out" : "does NOT check out"})`);
  } catch (error) {
    show(describeError(error, { lang: navigator.language }));
  } finally {
    await card?.client.close().catch(() => {});
  }
}
