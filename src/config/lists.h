#pragma once

template <typename T>
class ListIterators;

// Singly linked list that stores copies of its elements, in append order.
// There is no tail pointer and no stored count: Append and Count walk the
// chain. Not safe for concurrent use; its owner's lock guards it.
template <typename T>
class Lists {
 public:
  // Thrown by RemoveFirst on an empty list.
  class EmptyError {
   public:
    virtual ~EmptyError() = default;
  };

  Lists() = default;
  Lists(const Lists& other) { CopyFrom(other); }
  // Removes every element of this list, then copies other's in order.
  // Assigning a list to itself changes nothing.
  Lists& operator=(const Lists& other) {
    if (this != &other) {
      RemoveAll();
      CopyFrom(other);
    }
    return *this;
  }
  virtual ~Lists() { RemoveAll(); }

  // Links a copy of element after the last node.
  void Append(const T& element) {
    Node* node = new Node{nullptr, element};
    Node** link = &head;
    while (*link != nullptr) link = &(*link)->next;
    *link = node;
  }

  // Unlinks and destroys the first node; throws EmptyError when there is
  // none.
  void RemoveFirst() {
    if (head == nullptr) throw EmptyError();
    Node* node = head;
    head = node->next;
    delete node;
  }

  void RemoveAll() {
    while (head != nullptr) RemoveFirst();
  }

  bool IsEmpty() const { return head == nullptr; }

  int Count() const {
    int count = 0;
    for (const Node* node = head; node != nullptr; node = node->next) ++count;
    return count;
  }

 private:
  friend class ListIterators<T>;

  struct Node {
    Node* next;
    T element;
  };

  // REQUIRES: this list is empty.
  void CopyFrom(const Lists& other) {
    Node** link = &head;
    for (const Node* node = other.head; node != nullptr; node = node->next) {
      *link = new Node{nullptr, node->element};
      link = &(*link)->next;
    }
  }

  Node* head = nullptr;
};

// Forward cursor over a Lists<T>. The node under the cursor must not be
// removed while the cursor stands on it.
template <typename T>
class ListIterators {
 public:
  // Thrown by Next when the cursor is already past the last element.
  class EndOfListError {
   public:
    virtual ~EndOfListError() = default;
  };

  // The cursor stands on the head, or at the end for an empty list.
  explicit ListIterators(const Lists<T>& list)
      : list(&list), current(list.head) {}
  virtual ~ListIterators() = default;

  bool AtEnd() const { return current == nullptr; }
  // REQUIRES: !AtEnd().
  T& Current() const { return current->element; }
  // Moves to the following node; throws EndOfListError at the end.
  void Next() {
    if (current == nullptr) throw EndOfListError();
    current = current->next;
  }

 private:
  const Lists<T>* list;  // the list walked; not owned
  typename Lists<T>::Node* current;
};
