// The object the test programs' precompiled header is built with; nothing of its own.
