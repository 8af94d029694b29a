// Libraries that only one view uses, and that most windows never show, load with that view's
// first use instead of with the page: the page's script stays small, and its start quick.
//
//   const loadChart = loadOnce(() => import("uplot"));
//   void loadChart().then(({ default: uPlot }) => ...);

// `load`'s promise, made on the first call and shared by every later one.
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let loaded: Promise<T> | null = null;
  return () => (loaded ??= load());
}
