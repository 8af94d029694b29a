// The AI-content labels the shell writes beside each file the agent changes: a JSON and an XMP
// record per file, below the label folder of the project. A label is no file of the user's.
export const labelFolder = ".kelvane/aigc/";

export const isLabel = (path: string) => path.startsWith(labelFolder);

// The two labels of the file at `path`, both relative to the same folder as `path`.
export const labelsOf = (path: string) => [`${labelFolder}${path}.kelvane-aigc.json`, `${labelFolder}${path}.xmp`];
