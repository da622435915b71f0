// Compiled only so that the shared precompiled headers have a target to be
// built by; every other target reuses them.
