// Diagnostic journal module: not part of this build yet; the page works without it.
