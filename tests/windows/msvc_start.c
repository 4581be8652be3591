/*
 * What a program for the MSVC target needs when it is linked without a C
 * runtime: the marker that code using floating point refers to.
 */
int _fltused = 0;
