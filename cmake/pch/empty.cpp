// The carrier of a precompiled header set; it compiles nothing of its own.
