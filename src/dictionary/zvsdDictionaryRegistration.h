// Start and stop of the dictionary's class registrations.
//
// Every descriptor class of the dictionary is registered under its exact stored class name in the process-wide
// class registry and in its family's descriptor registry here, in one explicit call, instead of by static objects in
// the units (which a static library drops when nothing references their unit). The server's start-up and the test
// programs call zvsdRegisterDictionaryClasses once before using the dictionary.
#pragma once

// Registers the classes of every dictionary unit and fills the class hooks (zvFieldsDescriptorClass ...). Counted:
// only the first call registers; every call must be matched by zvsdUnregisterDictionaryClasses.
void zvsdRegisterDictionaryClasses();
// The last matching call removes the registrations again.
void zvsdUnregisterDictionaryClasses();
