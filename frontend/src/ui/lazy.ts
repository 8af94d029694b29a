// Libraries that only one view uses, and that most windows never show, load with that view's
// first use instead of with the page: the page's script stays small, and its start quick.
//
//   const loadChart = loadOnce(() => import("uplot").then((module) => module.default));
//   useEffect(() => afterLoad(loadChart, (uPlot) => {
//     const plot = new uPlot(options, data, element);
//     return () => plot.destroy();
//   }), []);

import { useEffect, useState } from "preact/hooks";

// A library's loader: its promise, and the library itself once it has arrived (null before).
export type Loader<T> = (() => Promise<T>) & { loaded: T | null };

// `load`'s promise, made on the first call and shared by every later one.
export function loadOnce<T>(load: () => Promise<T>): Loader<T> {
  let pending: Promise<T> | null = null;
  const loader: Loader<T> = Object.assign(
    () =>
      (pending ??= load().then((library) => {
        loader.loaded = library;
        return library;
      })),
    { loaded: null },
  );
  return loader;
}

// For a component that can show something plainer until its library is there: the library, or
// null while it loads (its arrival renders the component anew). A library loaded already is
// there at once, in the first render.
export function useLoaded<T>(load: Loader<T>): T | null {
  return useLoadedWhen(load, true);
}

// `useLoaded` for a view that most windows never show: the library loads when it is first
// `wanted`, and once there it stays, whatever `wanted` says later.
export function useLoadedWhen<T>(load: Loader<T>, wanted: boolean): T | null {
  const [, arrived] = useState(0);
  useEffect(() => {
    if (!wanted || load.loaded !== null) return;
    let live = true;
    void load().then(() => {
      if (live) arrived((count) => count + 1);
    });
    return () => {
      live = false;
    };
  }, [load, wanted]);
  return load.loaded;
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
