// Included before headers that declare GUIDs, in the one unit that defines
// them. Here every DEFINE_GUID already is a definition, so it adds nothing.
#pragma once
