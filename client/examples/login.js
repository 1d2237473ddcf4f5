// Logs in with the user's card: the card signs the server's challenge for
// this page's origin; the page checks the token, then hands it to the server,
// which checks it again (and the certificate's chain) before it trusts it.
import { CardSign, describeError } from "../quillmark.js";
import { verifyAuthToken } from "../quillmark-verify.js";

/**
 * @param {string} challenge the server's nonce, Base64 of at least 32 bytes
 * @param {(message: string) => void} show
 * @returns {Promise<object|null>} the token for the server, or null
 */
export async function logInWithCard(challenge, show) {
  let card;
  try {
    card = await CardSign.connect();
    const token = await card.authenticate(challenge);
    const { valid, certificate } = await verifyAuthToken(token, { origin: location.origin, challenge });
    show(valid ? `Hello ${certificate.subject}` : "The card's answer does not check out.");
    return valid ? token : null;
  } catch (error) {
    show(describeError(error, { lang: navigator.language }));
    return null;
  } finally {
    await card?.client.close().catch(() => {});
  }
}
