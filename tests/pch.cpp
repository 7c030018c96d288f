// The translation unit that builds the precompiled GoogleTest headers the test programs share.
