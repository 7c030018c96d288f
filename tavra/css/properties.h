#pragma once
// The built-in property readers in one call: every longhand reader, then every shorthand
// reader with the shorthand table that inherit expands through. TTavraStyle::AddProperty
// calls it when it finds the reader table empty, so a style parses built-in properties
// without anyone registering them first; a program may call it at start-up as well.
namespace tavra {

// Fills the reader and shorthand tables; a later call fills them again, so that tables
// emptied by ClearPropertyReaders get the built-in readers back on next use.
void RegisterCssPropertyReaders();

}  // namespace tavra
