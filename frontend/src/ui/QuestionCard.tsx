import { useState } from "preact/hooks";
import type { Question, QuestionRequest } from "../chat/reducer";
import { t } from "../i18n";
import { answerQuestions, type UserInputAnswer } from "../state/app";

interface Draft {
  selected: string[];
  text: string;
}

function summaryOf(question: Question, answer: UserInputAnswer): string {
  if (answer.declined) return `${question.header || question.question}${t("labelSeparator")}${t("questionDeclined")}`;
  const parts = [...answer.selected, ...(answer.text ? [answer.text] : [])];
  return `${question.header || question.question}${t("labelSeparator")}${parts.join(t("listSeparator"))}`;
}

export function QuestionCard({ request }: { request: QuestionRequest }) {
  const [drafts, setDrafts] = useState<Draft[]>(request.questions.map(() => ({ selected: [], text: "" })));
  const set = (index: number, change: Partial<Draft>) =>
    setDrafts(drafts.map((d, i) => (i === index ? { ...d, ...change } : d)));
  if (request.answered) {
    return (
      <div class="question-card answered" data-request-id={request.requestId}>
        <div class="question-title">{t("questionAnswered")}</div>
        {request.answered.map((line, index) => (
          <div key={index} class="question-answer">
            {line}
          </div>
        ))}
      </div>
    );
  }
  const submit = (declined: boolean) => {
    const answers: UserInputAnswer[] = request.questions.map((_, index) => {
      const draft = drafts[index];
      return declined
        ? { selected: [], declined: true }
        : { selected: draft.selected, ...(draft.text.trim() ? { text: draft.text.trim() } : {}), declined: false };
    });
    void answerQuestions(
      request.requestId,
      answers,
      request.questions.map((question, index) => summaryOf(question, answers[index])),
    );
  };
  return (
    <form
      class="question-card"
      data-request-id={request.requestId}
      onSubmit={(event) => {
        event.preventDefault();
        submit(false);
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") submit(true);
      }}
    >
      {request.questions.map((question, index) => {
        const draft = drafts[index];
        const multiple = question.mode === "multiple";
        const choices = question.options.length > 0 && question.mode !== "text";
        return (
          <fieldset key={index} class="question">
            {question.header && <legend class="question-header">{question.header}</legend>}
            <div class="question-text">{question.question}</div>
            {choices &&
              question.options.map((option) => (
                <label key={option.label} class="question-option">
                  <input
                    type={multiple ? "checkbox" : "radio"}
                    name={`q-${request.requestId}-${index}`}
                    checked={draft.selected.includes(option.label)}
                    onChange={(event) => {
                      const on = (event.target as HTMLInputElement).checked;
                      const selected = multiple
                        ? on
                          ? [...draft.selected, option.label]
                          : draft.selected.filter((l) => l !== option.label)
                        : [option.label];
                      set(index, { selected });
                    }}
                  />
                  <span class="option-label">{option.label}</span>
                  {option.description && <span class="option-description">{option.description}</span>}
                </label>
              ))}
            {(!choices || question.custom) && (
              <input
                class="question-input"
                type="text"
                value={draft.text}
                placeholder={choices ? t("questionOther") : ""}
                aria-label={question.question}
                onInput={(event) => set(index, { text: (event.target as HTMLInputElement).value })}
              />
            )}
          </fieldset>
        );
      })}
      <div class="card-actions">
        <button type="submit" class="primary" data-action="answer">
          {t("questionSubmit")}
        </button>
        <button type="button" class="secondary" data-action="decline" onClick={() => submit(true)}>
          {t("questionDecline")}
        </button>
      </div>
    </form>
  );
}
