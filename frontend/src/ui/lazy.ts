// Libraries that only one view uses, and that most windows never show, load with that view's
// first use instead of with the page: the page's script stays small, and its start quick.
//
//   const loadChart = loadOnce(() => import("uplot").then((module) => module.default));
//   useEffect(() => afterLoad(loadChart, (uPlot) => {
//     const plot = new uPlot(options, data, element);
//     return () => plot.destroy();
//   }), []);

// `load`'s promise, made on the first call and shared by every later one.
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let loaded: Promise<T> | null = null;
  return () => (loaded ??= load());
}

// For an effect: runs `open` with the loaded library unless the effect was cleaned up meanwhile,
// and returns the effect's clean-up, which takes down what `open` built.
export function afterLoad<T>(load: () => Promise<T>, open: (loaded: T) => () => void): () => void {
  let closed = false;
  let close = () => {};
  void load().then((loaded) => {
    if (!closed) close = open(loaded);
  });
  return () => {
    closed = true;
    close();
  };
}
