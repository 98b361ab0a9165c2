// Signatures (nb::sig texts, the source of the type stubs) and docstrings of tarvix.vizar.
#pragma once

namespace tarvix::docs::vizar {

// The doc delimiter of these raw literals lets quoted keys, quotes and double underscores stand
// unescaped; each text ends at its first )doc" sequence, so none may contain that sequence.
inline constexpr const char *module =
    R"doc(Shared helpers: qubit keys, keyword paths, keyword capture per target, type tags, pulse duration.

A qubit key is the text of a qubit tuple, ``"1x2x3"``; a keyword path is a
keyword name made of pieces joined by ``"__"`` (``"d0__1__amp"``), where the
piece ``"X"`` stands for any target. Type tags are the class attributes
``__maj_type__`` and ``__mnr_type__`` by which tarvix tells its objects apart.
)doc";

inline constexpr const char *to_xqubits_sig = "def to_xqubits(qubits: collections.abc.Iterable[int | str]) -> str";
// Worked case: (1, 2, 3) gives the pieces '1', '2', '3', joined as '1x2x3'; a single qubit has no
// separator, as '0' shows, and from_xqubits reads the key back.
inline constexpr const char *to_xqubits = R"doc(Qubit key of a sequence of qubits.

Text elements are used unchanged, any other element as ``str(element)``; the
pieces are joined with ``"x"`` in iteration order.

Parameters
----------
qubits : iterable of int or str
    The qubits, in their written order.

Returns
-------
str
    The key, e.g. ``"1x2x3"``; the empty text for no qubits.

Raises
------
TypeError
    If ``qubits`` is not iterable.

Examples
--------
>>> from tarvix.vizar import to_xqubits
>>> to_xqubits((1, 2, 3))
'1x2x3'
>>> to_xqubits([0])
'0'
)doc";

inline constexpr const char *from_xqubits_sig = "def from_xqubits(text: str) -> list[int]";
// Because int() parses each piece, ' 1x-2' yields [1, -2]. The empty key splits to one empty piece
// and raises instead of giving an empty list, so the empty key that to_xqubits makes for no qubits
// cannot be read back here.
inline constexpr const char *from_xqubits = R"doc(Qubits of a qubit key.

The text is split at every ``"x"`` and each piece parsed as ``int()`` parses
text (surrounding blanks and a sign are accepted).

Parameters
----------
text : str
    A qubit key such as ``"0x1x3"``.

Returns
-------
list of int
    The qubits, in the key's order.

Raises
------
ValueError
    If a piece is empty or not an integer (``"1x"``, ``""``).
AttributeError
    If ``text`` has no ``split``.

Examples
--------
>>> from tarvix.vizar import from_xqubits
>>> from_xqubits("0x1x3")
[0, 1, 3]
)doc";

inline constexpr const char *u2split_sig = "def u2split(k: str) -> list[str]";
// Trace of 'a___b': the leftmost '__' matches the first two underscores, leaving 'a' and '_b'. For
// 'amp__' the split gives 'amp' and an empty piece, which is dropped.
inline constexpr const char *u2split = R"doc(Pieces of a keyword path, split at ``"__"``.

Separators are matched from the left without overlap and empty pieces are
dropped: ``"a___b"`` gives ``["a", "_b"]``, ``"amp__"`` gives ``["amp"]``.

Parameters
----------
k : str
    The keyword path (exactly a ``str``, not a subclass).

Returns
-------
list of str
    The non-empty pieces.

Raises
------
TypeError
    If ``k`` is not exactly a ``str``: "Argument 'k' has incorrect type (expected str, got ...)".

Examples
--------
>>> from tarvix.vizar import u2split
>>> u2split("d0__1__amp")
['d0', '1', 'amp']
)doc";

inline constexpr const char *join_kw_sig = "def join_kw(s: list[str]) -> str";
// Reverses u2split when no piece is empty: join_kw(u2split('d0__1__amp')) restores 'd0__1__amp',
// but 'amp__' comes back as 'amp'.
inline constexpr const char *join_kw = R"doc(Join the pieces of a keyword path with ``"__"``.

Parameters
----------
s : list of str
    The pieces (exactly a ``list``: a tuple is rejected). Without it, the
    result is the empty text.

Returns
-------
str
    The keyword path.

Raises
------
TypeError
    If ``s`` is not exactly a ``list``: "Argument 's' has incorrect type (expected list, got ...)".

Examples
--------
>>> from tarvix.vizar import join_kw
>>> join_kw(["d0", "amp"])
'd0__amp'
>>> join_kw()
''
)doc";
// The no-argument overload has its own signature text, so the stub lists join_kw() as a separate
// form next to the one-list form.
inline constexpr const char *join_kw_empty_sig = "def join_kw() -> str";
inline constexpr const char *join_kw_empty = "With no argument: the empty text.";

inline constexpr const char *check_iterable_sig = "def check_iterable(w: object) -> bool";
// check_iterable(None) is False because iter(None) raises TypeError. By the same rule, a TypeError
// raised inside an object's own __iter__ also reads as "not iterable".
inline constexpr const char *check_iterable = R"doc(Whether ``iter(w)`` succeeds.

Only a TypeError counts as "not iterable"; any other error raised while asking
for the iterator propagates. No element is read.

Parameters
----------
w : object
    Any value, None included.

Returns
-------
bool

Examples
--------
>>> from tarvix.vizar import check_iterable
>>> check_iterable([1, 2]), check_iterable(3), check_iterable(None)
(True, False, False)
)doc";

inline constexpr const char *merge_dict_sig =
    "def merge_dict(*dcts: collections.abc.Mapping[typing.Any, typing.Any]) -> dict[typing.Any, typing.Any]";
// In the example, {'a': 1, 'b': 2} is followed by {'a': 3}: 'a' keeps its first position but takes
// 3, and 'b' stays 2.
inline constexpr const char *merge_dict = R"doc(A new dict updated with each mapping in turn.

The last value of a key wins; keys keep their first position.

Parameters
----------
*dcts : mapping
    The mappings, as positional arguments. Keyword arguments are rejected.

Returns
-------
dict
    A new dict; the arguments are not changed.

Examples
--------
>>> from tarvix.vizar import merge_dict
>>> merge_dict({"a": 1, "b": 2}, {"a": 3})
{'a': 3, 'b': 2}
)doc";

// The text is named catch_ because catch is a C++ keyword and cannot be an identifier; the Python
// name in catch_sig stays catch.
inline constexpr const char *catch_sig = "def catch(kwds: dict[str, typing.Any], w: str) -> dict[str, typing.Any]";
// Trace of the example with w='d0': 'amp' has one piece and passes, 'd0__1__amp' loses 'd0',
// 'X__phase' loses the wildcard, and 'r__amp' names another target and is dropped. Keys split as
// u2split splits them, so '' and '__' have no piece and raise IndexError.
inline constexpr const char *catch_ = R"doc(The entries of ``kwds`` meant for the target ``w``.

A one-piece key passes unchanged; a key whose first piece is ``w`` or the
wildcard ``"X"`` passes with that piece removed (``"d0__1__amp"`` becomes
``"1__amp"`` for ``w="d0"``); any other key is dropped. A later entry that
reduces to the same key replaces an earlier one.

Parameters
----------
kwds : dict of str to object
    Keyword paths and their values (exactly a ``dict``).
w : str
    The target: a line marker, a track index or a pulse index as text.

Returns
-------
dict of str to object
    A new dict; ``kwds`` is not changed.

Raises
------
TypeError
    If ``kwds`` is not exactly a ``dict``, ``w`` or a key not exactly a ``str``.
IndexError
    If a key has no piece at all (``""``, ``"__"``).

Examples
--------
>>> from tarvix.vizar import catch
>>> catch({"amp": 0.5, "d0__1__amp": 0.2, "X__phase": 1, "r__amp": 9}, "d0")
{'amp': 0.5, '1__amp': 0.2, 'phase': 1}
)doc";

inline constexpr const char *pulse_duration_sig = "def pulse_duration(pd: tarvix.types.PulseDescriptionLike) -> float";
// Only the two lengths are summed and pos is not read, so this is the span that rng and the square
// shape add to pos; 40 + 10 stays the int 50.
inline constexpr const char *pulse_duration = R"doc(Length of a pulse description: ``pd["width"] + pd["plateau"]``.

Parameters
----------
pd : mapping
    A pulse description.

Returns
-------
float
    The sum, as Python adds the two values (two ints give an int).

Raises
------
KeyError
    If "width" or "plateau" is missing.

Examples
--------
>>> from tarvix.vizar import pulse_duration
>>> pulse_duration({"width": 40, "plateau": 10})
50
)doc";

inline constexpr const char *isit_sig = "def isit(w: object, t: str) -> bool";
// isit(3, 'RULE') is False because the int has no __maj_type__ at all, not because of a failed
// comparison.
inline constexpr const char *isit = R"doc(Whether ``w`` has the major type tag ``t``.

Parameters
----------
w : object
    Any value; one without ``__maj_type__`` is of no tagged kind.
t : str
    A major type tag: "RULE", "RULE_COMP", "INSTRUCTION", "Intentor".

Returns
-------
bool
    ``w.__maj_type__ == t``, or False when ``w`` has no major tag.

Examples
--------
>>> from tarvix.rule import RULE
>>> from tarvix.vizar import isit
>>> isit(RULE(), "RULE"), isit(3, "RULE")
(True, False)
)doc";

inline constexpr const char *isit_in_sig = "def isit_in(w: object, L: collections.abc.Container[str]) -> bool";
// The test uses the in operator of L, so a plain str passed as L matches substrings: the tag
// 'RULE' is found in 'RULE_COMP'.
inline constexpr const char *isit_in = R"doc(Whether the major type tag of ``w`` is one of ``L``.

Parameters
----------
w : object
    Any value.
L : container of str
    Major type tags.

Returns
-------
bool
    ``w.__maj_type__ in L``, or False when ``w`` has no major tag.

Examples
--------
>>> from tarvix.rule import RULE
>>> from tarvix.vizar import isit_in
>>> isit_in(RULE(), ["RULE", "RULE_COMP"])
True
)doc";

inline constexpr const char *m_isit_sig = "def m_isit(w: object, t: str) -> bool";
// In the example an X_p object carries the major tag 'Intentor' and the minor tag 'X_p', so both
// tests are true; the two tags are separate attributes and are checked separately.
inline constexpr const char *m_isit = R"doc(Whether ``w`` has the minor type tag ``t``.

Parameters
----------
w : object
    Any value.
t : str
    A minor type tag: a class name such as "GATE" or "X_p".

Returns
-------
bool
    ``w.__mnr_type__ == t``, or False when ``w`` has no minor tag.

Examples
--------
>>> from tarvix.gatebook import X_p
>>> from tarvix.vizar import isit, m_isit
>>> isit(X_p(), "Intentor"), m_isit(X_p(), "X_p")
(True, True)
)doc";

inline constexpr const char *m_isit_in_sig = "def m_isit_in(w: object, L: collections.abc.Container[str]) -> bool";
// Same membership rule as isit_in, applied to __mnr_type__. The example passes a tuple, and any
// container that supports in works the same way.
inline constexpr const char *m_isit_in = R"doc(Whether the minor type tag of ``w`` is one of ``L``.

Parameters
----------
w : object
    Any value.
L : container of str
    Minor type tags.

Returns
-------
bool
    ``w.__mnr_type__ in L``, or False when ``w`` has no minor tag.

Examples
--------
>>> from tarvix.circuit import GATE
>>> from tarvix.vizar import m_isit_in
>>> m_isit_in(GATE("X", 0), ("GATE", "INSTRUCTION"))
True
)doc";

}  // namespace tarvix::docs::vizar
