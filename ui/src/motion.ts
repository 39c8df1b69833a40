/**
 * Marks the root element `page-hidden` while the page cannot be seen (the window hidden or minimised), so the
 * style sheet holds every animation still until it can. Returns the function that stops watching.
 */
export function pauseAnimationsWhileHidden(doc: Document = document): () => void {
  const update = () => doc.documentElement.classList.toggle("page-hidden", doc.visibilityState === "hidden");
  update();
  doc.addEventListener("visibilitychange", update);
  return () => doc.removeEventListener("visibilitychange", update);
}
