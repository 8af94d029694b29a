// The source of kelvane_test_pch, the precompiled header of the test programs: the header is
// all there is to it.
