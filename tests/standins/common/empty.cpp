// Keeps the library non-empty before any shared stand-in code exists.
