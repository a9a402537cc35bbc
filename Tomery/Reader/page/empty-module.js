// Stands in for a module the renderer imports by a bare name; the engine already has what it adds.
export {}
