// Keeps the relay library non-empty.
