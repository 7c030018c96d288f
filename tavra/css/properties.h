#pragma once
// The built-in property readers in one call: every longhand reader, then every shorthand
// reader with the shorthand table that inherit expands through. TTavraStyle::AddProperty
// calls it when it finds the reader table empty, so a style parses built-in properties
// without anyone registering them first; a program may call it at start-up as well.
namespace tavra {

// Fills the reader and shorthand tables once; later calls do nothing.
void RegisterCssPropertyReaders();

}  // namespace tavra
